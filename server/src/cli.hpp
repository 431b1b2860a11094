// Command line of kalsrv: serve, keygen and pack.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kalsrv {

struct Config {
    std::filesystem::path release;
    std::filesystem::path key;
    std::string listen_host = "127.0.0.1";
    int listen_port = 8090;
    std::string public_url;                 // base of the archive folders; empty: this server
    std::vector<std::string> server_names;  // Host names the lists may name, lower case
    bool confirm = false;
    std::string date_format = "dd/mm/yyyy hh:nn:ss";
    std::string log_file;
    std::filesystem::path cache_dir;
    std::filesystem::path packed;  // output of kalsrv pack that --public-url serves
    int threads = 8;
    int request_timeout = 10;  // seconds
    int max_connections = 10000;
    int connections_per_address = 256;
    int settle_seconds = 2;  // a release file is served once unchanged this long
    // Fleet status
    bool status = true;
    std::filesystem::path state_file;  // empty: beside the release folder
    std::string admin_token;           // from --admin-token-file, or --admin-token
    std::filesystem::path admin_token_file;
    std::vector<std::string> status_hosts;  // --status-host: names the status pages answer to
    int silent_hours = 24;
    int keep_days = 90;
    // Following the head office's channel instead of serving a release folder
    std::string follow;  // the origin's URL, ending with "/"; empty: serve --release
    std::string store;   // this store's code in the channel's rings
    std::filesystem::path pubkey;
    std::filesystem::path caixas;  // empty: caixas.csv in the cache folder
    int poll_seconds = 60;
    uint64_t max_rate = 0;  // bytes per second from the origin, 0: no cap
    int keep_releases = 3;
    uint64_t keep_mb = 4096;
};

// The status file when --state names none: beside the release folder, named
// after it, so two releases served from one folder keep apart.
std::filesystem::path default_state_file(const std::filesystem::path& release);

extern const char* const kUsage;
extern const char* const kVersion;

// Runs kalsrv with its arguments (without the program name) and returns the
// exit code.
int run(const std::vector<std::string>& args);

// Parses the serve options; throws Fatal with a message for bad ones.
Config parse_serve_options(const std::vector<std::string>& args);

// Checks and normalises a --public-url value (trailing "/" added).
std::string normalise_public_url(const std::string& url);
// The same for --follow.
std::string normalise_follow_url(const std::string& url);

}  // namespace kalsrv
