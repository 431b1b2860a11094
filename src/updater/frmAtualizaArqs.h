#pragma once
// The installation phase: running programs are closed and del.bat installs the staged files.
#include <string>

struct UpdaterContext;

class TfrmAtualizaArqs {
public:
    explicit TfrmAtualizaArqs(UpdaterContext& ctx) : ctx_(ctx) {}

private:
    UpdaterContext& ctx_;
};

void AtualizaArquivos(UpdaterContext& ctx, const std::string& stPrograma);
