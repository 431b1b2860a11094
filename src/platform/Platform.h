/*
 * Gathers the machine-facing interfaces into one aggregate, so that code can be handed a single
 * object.
 */
#pragma once
// Everything the updater needs of the machine it runs on.
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Dialogs.h"
#include "platform/FileSystem.h"
#include "platform/Http.h"
#include "platform/Processes.h"
#include "platform/Profile.h"
#include "platform/Regional.h"
#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/TextCodec.h"
#include "platform/Window.h"

namespace platform {

// Holds references and owns nothing: the objects must outlive it, each must be bound at
// initialisation, and none can be rebound later.
struct Platform {
    FileSystem& fs;
    Clock& clock;
    Regional& regional;
    System& system;
    TextCodec& codec;
    Processes& processes;
    Shell& shell;
    MainWindow& window;
    Dialogs& dialogs;
    HttpClient& http;
    Crypto& crypto;
    Profile& profile;
};

}  // namespace platform
