#pragma once
// The package phase: newer module packages are staged.
#include <string>

struct UpdaterContext;

class TfrmBaixaBpl {
public:
    explicit TfrmBaixaBpl(UpdaterContext& ctx) : ctx_(ctx) {}

private:
    UpdaterContext& ctx_;
};

void AtualizaBpl(UpdaterContext& ctx);
