#pragma once
// The executable phase: newer program executables and runtime packages are staged.
#include <string>

struct UpdaterContext;

class TfrmBaixaExe {
public:
    explicit TfrmBaixaExe(UpdaterContext& ctx) : ctx_(ctx) {}

private:
    UpdaterContext& ctx_;
};

void AtualizaExe(UpdaterContext& ctx);
