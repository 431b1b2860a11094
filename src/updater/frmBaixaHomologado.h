#pragma once
// The homologated package: its executables and libraries are distributed.
#include <string>

struct UpdaterContext;

class TfrmBaixaHomologado {
public:
    explicit TfrmBaixaHomologado(UpdaterContext& ctx) : ctx_(ctx) {}

private:
    UpdaterContext& ctx_;
};

void AtualizaHomologados(UpdaterContext& ctx);
