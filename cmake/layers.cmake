# The portable layers of the updater, one library each, with their sources named
# one by one: a file joins a layer by being listed here, never by lying in its
# folder. The native build and the fuzz build both read these lists.
# Dependencies run one way only: updater -> runtimepkg -> platform; ChangeExe
# uses the platform, the runtime package's verifier and the updater's log. scripts/check-layers.sh fails on an
# include against that direction.
#   kalbpl_layer_sources(<root>) sets KALBPL_PLATFORM_SOURCES,
#   KALBPL_RUNTIMEPKG_SOURCES, KALBPL_UPDATER_SOURCES and KALBPL_CHANGEEXE_SOURCES.
function(kalbpl_layer_sources root)
  set(platform
    CommandLine.cpp
    DataSetFile.cpp
    DateTime.cpp
    FileSystem.cpp
    Http.cpp
    Regional.cpp
    TaskThread.cpp
    Text.cpp
    Trace.cpp
    zip/ZipArchive.cpp)
  set(runtimepkg
    Base64.cpp
    Consiste.cpp
    DataSet.cpp
    Dwnldftp.cpp
    HttpRpcChannel.cpp
    MsgAlertEx.cpp
    Quandor.cpp
    ReleaseVerifier.cpp
    RuntimePackageFactory.cpp
    TMessages.cpp
    TNetConnection.cpp)
  set(updater
    CreateMainWindow.cpp
    Phase.cpp
    ServerConnection.cpp
    TabelaPerifericos.cpp
    UpdateLog.cpp
    UpdaterContext.cpp
    filelist.cpp
    frmAtualizaArqs.cpp
    frmBaixaBpl.cpp
    frmBaixaDll.cpp
    frmBaixaExe.cpp
    frmBaixaHomologado.cpp
    frmPrincipal.cpp)
  set(changeexe
    ChangeExe.cpp)
  foreach(layer platform runtimepkg updater changeexe)
    string(TOUPPER ${layer} upper)
    list(TRANSFORM ${layer} PREPEND ${root}/src/${layer}/)
    set(KALBPL_${upper}_SOURCES ${${layer}} PARENT_SCOPE)
  endforeach()
endfunction()
