/*
 * Logs a phase's banner, runs its work and turns what escapes the guard into one log line.
 */
#include "updater/Phase.h"

#include "updater/UpdaterContext.h"

namespace updater {

void RunGuarded(UpdaterContext& ctx, const PhaseTexts& texts, const std::function<void()>& work) {
    // A failing write here reaches the caller before the work starts.
    if (!texts.bannerInsideGuard) ctx.GravaLog(texts.banner);
    try {
        if (texts.bannerInsideGuard) ctx.GravaLog(texts.banner);
        work();
    } catch (...) {
        ctx.GravaLog(texts.failureLine);
    }
}

}  // namespace updater
