#pragma once
// The peripheral phase: newer peripheral libraries are fetched and installed.
#include <string>

struct UpdaterContext;

class TfrmBaixaDll {
public:
    explicit TfrmBaixaDll(UpdaterContext& ctx) : ctx_(ctx) {}

private:
    UpdaterContext& ctx_;
};

void AtualizaDll(UpdaterContext& ctx);
