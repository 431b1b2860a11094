# The fuzz targets, one source each under targets/, one seed folder each
# under corpus/.
set(KALBPL_FUZZ_TARGETS
  zip_reader
  file_list
  command_line
  rpc_reply
  signature
  settings
  dataset_file
  kalsrv_request
)
