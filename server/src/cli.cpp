/*
 * Turns the command line into one of the program's jobs: commands that work on keys, archives or a
 * folder and return an exit code, or a server that runs until SIGINT or SIGTERM. The first
 * argument picks the job, and errors thrown on the way end as a message and exit code 1. Serving
 * parses all options into a Config, blocks the stop signals, and then builds a server either on a
 * local release folder or on a cache filled from a followed channel. Both kinds share the steps
 * for the status pages, the listening banner and the shutdown.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "archives.hpp"
#include "chain/follow_status.hpp"
#include "chain/follower.hpp"
#include "chain/release_cache.hpp"
#include "chain/rollout.hpp"
#include "checks.hpp"
#include "http.hpp"
#include "log.hpp"
#include "periodic.hpp"
#include "release.hpp"
#include "signing.hpp"
#include "status/service.hpp"
#include "util.hpp"

namespace kalsrv {

const char* const kVersion = "kalsrv 1.1.0";

// Fixed text: the defaults and ranges quoted here are not taken from Config or from
// parse_serve_options, so a change there has to be repeated here by hand.
const char* const kUsage = R"(kalsrv: the application server that registers update from.

Usage:
  kalsrv --release DIR --key KEY [options]     serve the release in DIR
  kalsrv --follow URL --store CODE --pubkey FILE [--cache DIR] [options]
                                               serve the releases the head
                                               office's channel at URL names
                                               for this store
  kalsrv keygen --out DIR                      make a release key
  kalsrv pubkey --key KEY                      print the key's ChavePublica= line
  kalsrv pack --release DIR --key KEY --out WWW
                                               write every archive and its
                                               signature for a web server
  kalsrv pack --release DIR --key KEY --out WWW --id ID
                                               the same as release ID of a
                                               chain, with a signed manifest
  kalsrv rollout COMMAND ...                   the chain's channel (see
                                               "kalsrv rollout --help")
  kalsrv check --release DIR [--packed WWW] [--settle S]
                                               list the release's problems
                                               (files that keep changing too);
                                               exit code 1 when there are any
  kalsrv --help | --version

The release folder DIR holds programas/ (executables and the runtime
packages _rtl.bpl, _vcl.bpl, _db.bpl, _dll.bpl), pacotes/ (module packages,
names of 12 characters plus .bpl), perifericos/ (peripheral files) and
caixas.csv (lines store;register;S or N, "*" matching any code). Changes to
the folder are seen on the next request; no restart is needed. kalsrv checks
the folder at start and every few seconds and logs each problem once (bad
names, module package names of the wrong length, bad caixas.csv lines, dates
in the future): "kalsrv check" runs the same checks.

Stamps and dates are the files' last-write times in the server's local time
zone (the TZ environment variable); registers compare them with their own
local file times, so kalsrv must run in the stores' time zone.

Serve options:
  --release DIR        release folder (required)
  --key KEY            release key, PEM, made by "kalsrv keygen" (required)
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8090, which
                       registers on other machines cannot reach: use
                       0.0.0.0:8090 for them); port 0 picks a free port. The
                       first line on stderr reads
                       "kalsrv: listening on http://HOST:PORT".
  --public-url URL     base URL of the archive folders (programas/, pacotes/,
                       perifericos/) when another web server serves the
                       output of "kalsrv pack"; by default the archives come
                       from this server: http://NAME:PORT/arquivos/ when the
                       request's Host names a --server-name, else the address
                       and port the request arrived on
  --server-name NAME   a name registers use for this server (repeatable);
                       a Host header naming anything else is never echoed
                       into the file lists
  --packed WWW         with --public-url: the folder "kalsrv pack" wrote and
                       that web server serves. Files changed since the last
                       pack are warned about and left out of the lists until
                       it runs again, so no register fetches a stale archive.
  --confirm            file lists ask the register's user to confirm (flag 1)
  --date-format FMT    date-time form of peripheral dates (default
                       "dd/mm/yyyy hh:nn:ss"; d m yy yyyy h n s, doubled for
                       two digits, nn is minutes, quoted text is literal;
                       every field must be there, as registers read them all)
  --log FILE           append the log to FILE instead of stderr
  --cache DIR          keep built archives in DIR across restarts (default:
                       a private temporary folder removed at exit)
  --threads N          threads that compute answers (default 8), in each of
                       two pools: remote calls, and archives. Connections
                       are not tied to threads: a register that is idle,
                       slow or downloading holds none, so N does not bound
                       the number of registers. Raise N only when archives
                       are built for many new release files at once.
  --max-connections N  connections served at once (default 10000); near
                       it, connections waiting idle for their next request
                       are closed, the longest idle first, and the last
                       5% of places are kept for addresses that have none
  --connections-per-address N
                       connections from one address at once (default 256;
                       a register uses one or two); beyond it the address's
                       longest idle one is closed, or the new one when none
                       is idle
  --settle S           a release file is built, signed and served only once
                       no program has it open for writing and it has not
                       changed for S seconds (default 2); until then its
                       archive is answered 503 with Retry-After. 0: only
                       the open-for-writing check.
  --request-timeout S  a client must send a whole request (headers and
                       body) within S seconds of its first byte (default
                       10); slower ones are disconnected

Fleet status (which registers took the release, which are updating, which
are stuck): http://HOST:PORT/status (a page), /status.json and /metrics
(Prometheus text). Served to this computer (loopback) only, unless an admin
token is set: other computers then sign in on the page with it, or send
"Authorization: Bearer TOKEN".
  --state FILE         the status history, an SQLite file (default: beside
                       the release folder, DIR.kalsrv-status.db)
  --admin-token-file F the admin token, the first line of F (keep it mode 0600)
  --admin-token TOKEN  the same on the command line (visible to local users
                       in the process list; prefer the file)
  --status-host NAME   a name the status pages answer to besides addresses,
                       localhost and this machine's name (repeatable)
  --silent-after H     a register without a run for H hours is "silent"
                       (default 24)
  --keep-days D        runs older than D days are pruned (default 90)
  --no-status          record nothing and serve no status pages

Following the head office (in place of --release and --key):
  --follow URL         the origin holding channel.json(.sig) and releases/
                       (http:// or https://; proxies from http_proxy,
                       https_proxy and no_proxy)
  --store CODE         this store's code, as the channel's rings name it
  --pubkey FILE        the release key's public half: a PEM public key or the
                       ChavePublica= line of "kalsrv pubkey"
  --cache DIR          the releases fetched, the one served and the last
                       channel taken (default /var/cache/kalsrv)
  --caixas FILE        this store's caixas.csv (default DIR/caixas.csv); it
                       never comes from the head office
  --poll S             seconds between polls of the channel, give or take a
                       quarter at random (default 60)
  --max-rate KB        kilobytes per second fetched from the origin at most
                       (default: no cap)
  --keep N             releases kept for rollback and for runs that began on
                       them, the served one included (default 3, at least 2)
  --keep-mb MB         disk for the releases kept besides the served one
                       (default 4096)
A channel is refused when its signature does not verify, its serial is older
than the one taken, or it is malformed. An expired channel is not acted on:
the release served goes on being served, and the log, /metrics and the
status page say so. A release is served only once every archive matches the
manifest and its signature; until then the previous one is.

keygen options:
  --out DIR            folder for release-key.pem (mode 0600; an existing key
                       is never replaced). Prints the line
                       "ChavePublica=<base64>" for the registers' _dll.ini,
                       section [Seguranca].

pack options:
  --release DIR --key KEY as above; --out WWW  output folder: WWW/programas/,
                       WWW/pacotes/, WWW/perifericos/ with NAME.zip and
                       NAME.zip.sig, and WWW/manifest.json naming what was
                       packed. Archives of files no longer in the release
                       are removed. Serve WWW at the --public-url base, give
                       kalsrv --packed WWW, and pack again after every change
                       to the release.
  --id ID              write release ID of a chain instead:
                       WWW/releases/ID/programas/, pacotes/, perifericos/
                       and WWW/releases/ID/manifest.json(.sig), with stamps
                       in UTC that only grow (see docs/chain.md). A release
                       id is never packed twice.
)";

namespace {

// Moves i onto the value, so the caller's own ++i then steps to the next option. Whatever follows
// is taken as the value, even a word starting with "--": after "--key --out" the key is "--out".
std::string value_of(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) throw Fatal("option " + args[i] + " needs a value");
    return args[++i];
}

// Splits at the last colon, since an IPv6 address holds colons itself: "[::1]:8090" gives host
// "[::1]" and port "8090".
void parse_listen(const std::string& v, Config& c) {
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) throw Fatal("--listen wants HOST:PORT, got " + v);
    std::string host = v.substr(0, colon), port = v.substr(colon + 1);
    // The brackets belong to the written form and not to the address; announce puts them back when
    // it writes a URL.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ":8090" names no host and means every IPv4 address of the machine.
    if (host.empty()) host = "0.0.0.0";
    // The limit of five digits keeps std::stoi within its range: "99999" still converts and is
    // then refused for being above 65535. Port 0 passes.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        throw Fatal("--listen: bad port in " + v);
    c.listen_host = host;
    c.listen_port = std::stoi(port);
}

// Shared by the server and the check command, so both accept the same range. Four digits at most
// also keep std::stoi from overflowing.
int parse_settle(const std::string& v) {
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos)
        throw Fatal("--settle wants seconds from 0 to 9999");
    return std::stoi(v);
}

// Write-then-rename, so a web server never serves a half-written file.
void write_file_atomically(const std::filesystem::path& path, const std::string& data) {
    // The temporary file lies in the same folder, so the rename stays on one file system and
    // replaces the target in one step. For a signature the name ends in ".zip.sig.tmp", one of the
    // endings that pack clears away.
    const auto tmp = path.string() + ".tmp";
    {
        // The inner block closes the stream, and so writes out its buffer, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out) throw Fatal("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw Fatal("cannot write " + path.string() + ": " + std::strerror(errno));
}

// The "--name value" options of a command (args[0]); others are refused.
// Missing ones are empty.
std::map<std::string, std::filesystem::path> command_options(const std::vector<std::string>& args,
                                                             std::initializer_list<std::string_view> names) {
    // Every value is held as a path, whatever it means; callers turn an id or a number back with
    // string(). A repeated option keeps its last value.
    std::map<std::string, std::filesystem::path> out;
    for (size_t i = 1; i < args.size(); ++i) {
        if (std::find(names.begin(), names.end(), args[i]) == names.end())
            throw Fatal(args[0] + ": unknown option " + args[i]);
        // Copied first because value_of moves i, and an assignment evaluates its right side before
        // its left: args[i] would by then be the value and not the option.
        const std::string name = args[i];
        out[name] = value_of(args, i);
    }
    return out;
}

int keygen(const std::vector<std::string>& args) {
    const std::filesystem::path out = command_options(args, {"--out"})["--out"];
    if (out.empty()) throw Fatal("keygen needs --out DIR");
    std::string line = generate_release_key(out);
    // Standard output gets just the key line, so it can be redirected into a file; the explanation
    // goes to standard error.
    std::cout << line << std::endl;
    std::cerr << "kalsrv: wrote " << (out / "release-key.pem").string()
              << "; put the line above in _dll.ini, section [Seguranca], of every register\n";
    return 0;
}

// The key signs what every register installs, the admin token opens the
// fleet status: nobody else should read either.
void warn_if_readable(const std::filesystem::path& file, const std::string& what, Log& log) {
    struct stat st {};
    // Looks at all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 0040 and
    // warns. When the file cannot be examined there is no warning; reporting that is left to
    // whoever opens it.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077)) {
        char mode[8];
        // The mask leaves at most four octal digits, so the text and its final zero fit the eight
        // bytes.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        log.warn(what + " " + file.string() + " can be read by group or others (mode " + mode + "): chmod 600 " +
                 file.string());
    }
}
void warn_if_key_readable(const std::filesystem::path& key, Log& log) { warn_if_readable(key, "release key", log); }

// Needs the private key file, from which the public half is taken, and prints the same form of
// line as keygen, so a lost line can be had again without making a new key.
int pubkey(const std::vector<std::string>& args) {
    const std::filesystem::path key = command_options(args, {"--key"})["--key"];
    if (key.empty()) throw Fatal("pubkey needs --key KEY");
    std::cout << "ChavePublica=" << Signer::load(key).public_key_b64() << std::endl;
    return 0;
}

// Gathers the folder's problems, the packed folder's when one is given, and the files still
// changing. The list goes to standard output and the count to standard error, so the list can be
// piped on its own.
int check(const std::vector<std::string>& args) {
    auto o = command_options(args, {"--release", "--packed", "--settle"});
    const std::filesystem::path release = o["--release"], packed = o["--packed"];
    // Asks whether the option was given rather than whether its value is empty, so an empty value
    // is refused by parse_settle. The default is the server's own, and the check then judges files
    // by the same settling time.
    const int settle = o.count("--settle") ? parse_settle(o["--settle"].string()) : Config().settle_seconds;
    if (release.empty()) throw Fatal("check needs --release DIR");
    if (!std::filesystem::is_directory(release))
        throw Fatal("release folder " + release.string() + " does not exist or is not a folder");
    // Release wants a log; this one goes to /dev/null so that nothing it writes mixes with the
    // problem list.
    Log quiet;
    quiet.open_file("/dev/null");
    Release rel(release, quiet);
    auto problems = release_problems(rel, std::time(nullptr));
    if (!packed.empty())
        for (auto& p : PackedFolder(packed).problems(rel)) problems.push_back(std::move(p));
    // Comes last because it may sleep for the settling time. Nothing is printed before it returns.
    for (auto& p : changing_files(rel, std::chrono::seconds(settle))) problems.push_back(std::move(p));
    for (const auto& p : problems) std::cout << p << "\n";
    std::cerr << "kalsrv: " << release.string() << ": " << problems.size() << " problem"
              << (problems.size() == 1 ? "" : "s") << std::endl;
    return problems.empty() ? 0 : 1;
}

// Builds each archive under a temporary name, renames it, then writes its signature. After each
// area it clears out archives of files that left the release, and the manifest ends the run.
int pack(const std::vector<std::string>& args) {
    auto o = command_options(args, {"--release", "--key", "--out", "--id"});
    const std::filesystem::path release = o["--release"], key = o["--key"], out = o["--out"];
    if (release.empty() || key.empty() || out.empty()) throw Fatal("pack needs --release DIR --key KEY --out WWW");
    // Being given is what counts: even an empty --id goes to the chain's command instead of
    // falling back to the plain layout.
    if (o.count("--id")) return chain::pack_command(release, key, out, o["--id"].string());
    if (!std::filesystem::is_directory(release))
        throw Fatal("release folder " + release.string() + " does not exist or is not a folder");
    // Loaded before any output folder is created, so a run with a bad key changes nothing there.
    Signer signer = Signer::load(key);
    Log log;
    warn_if_key_readable(key, log);
    Release rel(release, log);
    size_t count = 0, removed = 0;
    for (Area area : kAreas) {
        const auto dir = out / std::string(area_folder(area));
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw Fatal("cannot create " + dir.string() + ": " + ec.message());
        for (const auto& fi : rel.list(area)) {
            const auto zip = dir / (fi.name + ".zip");
            const std::string tmp = zip.string() + ".tmp";
            // O_TRUNC empties a temporary file left behind by an interrupted run, so none of its
            // old bytes can trail the new archive.
            int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) throw Fatal("cannot create " + tmp + ": " + std::strerror(errno));
            Archive a;
            try {
                a = build_archive(fi, fd);
            } catch (const std::exception& e) {
                ::close(fd);
                ::unlink(tmp.c_str());
                // The first file that cannot be packed ends the run. Archives already renamed stay
                // in place, while the manifest is still that of the last complete run.
                throw Fatal("cannot pack " + fi.path.string() + ": " + e.what());
            }
            // The archive carries the file's date, so Last-Modified from a static
            // server tells the same as kalsrv's.
            timespec times[2] = {{fi.mtime, 0}, {fi.mtime, 0}};
            ::futimens(fd, times);
            ::close(fd);
            if (std::rename(tmp.c_str(), zip.c_str()) != 0)
                throw Fatal("cannot write " + zip.string() + ": " + std::strerror(errno));
            const std::string name = fi.name + ".zip";
            // The same name, stamp and hash go into the signed statement and into the JSON next to
            // the signature. They have to stay identical, since a reader rebuilds the statement
            // from the values it is told.
            const std::string stamp = signature_stamp(area, fi);
            write_file_atomically(
                zip.string() + ".sig",
                signature_json(name, stamp, a.sha256_hex, signer.sign(signed_statement(name, stamp, a.sha256_hex))));
            ++count;
        }
        // Archives of files that left the release would still be fetched by
        // anyone who knows the name.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            // Cuts a known ending off to get the release file's name: "Kal.exe.zip.sig" becomes
            // "Kal.exe". Files with none of these endings are left alone, and so is a file whose
            // whole name is just an ending.
            std::string n = e.path().filename().string();
            for (const char* tail : {".zip.sig", ".zip", ".zip.tmp", ".zip.sig.tmp"})
                if (n.size() > std::strlen(tail) &&
                    n.compare(n.size() - std::strlen(tail), std::string::npos, tail) == 0) {
                    n.resize(n.size() - std::strlen(tail));
                    // The second test asks for the exact spelling. If the lookup answers with a
                    // file written differently, this archive does not carry the name that the loop
                    // above gave that file's archive, and it goes.
                    if (!rel.find(area, n) || rel.find(area, n)->name != n) {
                        std::filesystem::remove(e.path(), ec);
                        ++removed;
                    }
                    break;
                }
        }
    }
    // Must follow the loop: a running server given --packed takes the manifest as the record of
    // what is packed, and an earlier one would name archives that do not exist yet.
    PackedFolder::write_manifest(out, rel);
    std::cerr << "kalsrv: packed " << count << " archives into " << out.string();
    if (removed) std::cerr << "; removed " << removed << " files of archives no longer in the release";
    std::cerr << "\n";
    return 0;
}

// Signals are taken by one thread, which stops the server cleanly so the
// private cache folder is removed. Descriptors are a server's connections:
// take all the system allows.
sigset_t prepare_process() {
    // Has to run before the server's threads exist. A new thread inherits the signal mask of its
    // creator, so one started earlier could still receive SIGTERM and end the process without a
    // clean stop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked signals stay pending until sigwait in serve_until_signalled takes them. Ignoring
    // SIGPIPE, next, makes a write to a closed connection return an error instead of killing the
    // process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // server goes on with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    return stop_signals;
}

// The fleet status pages on the server; null with --no-status.
std::unique_ptr<status::Service> start_status(const Config& config, const std::filesystem::path& default_state,
                                              Log& log, HttpServer& server, status::Options o,
                                              std::function<std::vector<status::ReleaseFile>()> listing,
                                              std::function<std::string(std::string_view, std::string_view)> stamp_of) {
    // With status off no observer and no routes are set. Callers must be ready for null, as
    // announce is through its fleet flag.
    if (!config.status) return nullptr;
    // The options arrive by value with the caller's own callbacks already set; the lines below add
    // what comes from the configuration. state_file_chosen keeps apart a file the user named and
    // the default.
    o.state_file = config.state_file.empty() ? default_state : config.state_file;
    o.state_file_chosen = !config.state_file.empty();
    o.admin_token = config.admin_token;
    o.host_names = config.status_hosts;
    o.settings.silent_after = std::chrono::hours(config.silent_hours);
    // Days become hours: 90 days are 2160 hours.
    o.keep = std::chrono::hours(24 * config.keep_days);
    auto fleet = std::make_unique<status::Service>(o, log, std::move(listing), std::move(stamp_of));
    // The server gets a raw pointer here and in each route handler below, while ownership goes
    // back to the caller, which must hold the result for as long as the server handles requests.
    server.set_observer(fleet.get());
    for (const auto& route : status::kRoutes)
        server.add_route(route.method, route.path, [s = fleet.get()](const HttpRequest& r) { return s->handle(r); });
    return fleet;
}

// Binds, says where, and warns of what keeps registers out. Returns the
// host as URLs write it.
std::string announce(HttpServer& server, const Config& config, Log& log, bool fleet) {
    // Binding comes first because with port 0 the system picks the port, and the banner has to
    // name the real one.
    int port = server.bind();
    std::string host = config.listen_host;
    // A colon in the host means an IPv6 address, which a URL writes in brackets: "::1" becomes
    // "[::1]". The loopback test further down relies on this form.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string banner = "kalsrv: listening on http://" + host + ":" + std::to_string(port);
    // Goes straight to standard error, whatever the log is set to, so that whoever started the
    // program can read the port there. With a log file the line is written to the log as well.
    std::cerr << banner << std::endl;
    if (!config.log_file.empty()) log.line(banner);
    if (host.rfind("127.", 0) == 0 || host == "[::1]" || host == "localhost")
        log.warn("listening on loopback only: registers on other machines cannot reach " + host +
                 "; use --listen 0.0.0.0:" + std::to_string(port) + " for them");
    if (!config.admin_token_file.empty()) warn_if_readable(config.admin_token_file, "admin token file", log);
    if (fleet)
        log.line("fleet status on http://" + (host == "0.0.0.0" ? std::string("127.0.0.1") : host) + ":" +
                 std::to_string(port) + "/status" + (config.admin_token.empty() ? " (this computer only)" : ""));
    return host;
}

// One thread waits for a stop signal while the calling thread serves. The signals must already be
// blocked, as prepare_process does, or they would act before sigwait could take them.
void serve_until_signalled(HttpServer& server, sigset_t stop_signals) {
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    });
    server.serve();
    // When serve returns by itself the waiter still sits in sigwait and join would hang; a SIGTERM
    // sent to that thread wakes it. After a real signal the waiter is already past sigwait, and
    // this one has no effect.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
}

// The release files for the status pages, and the stamp of one archive.
std::vector<status::ReleaseFile> release_listing(const Release& release) {
    std::vector<status::ReleaseFile> files;
    for (Area area : kAreas)
        for (const auto& fi : release.list(area))
            files.push_back({std::string(area_folder(area)), fi.name, stamp14(fi.mtime), fi.size});
    return files;
}

// Finds the area by its folder name, then the file by the archive name without its ending. An
// unknown area or file gives an empty string.
std::string release_stamp(const Catalogue& release, std::string_view area, std::string_view archive) {
    for (Area a : kAreas)
        if (area_folder(a) == area) {
            std::string_view name = archive;
            // Takes four characters off without looking at them: "Kal.exe.zip" becomes "Kal.exe".
            // Names of four characters or fewer are looked up as they are.
            if (name.size() > 4) name.remove_suffix(4);  // ".zip"
            // A stamp that comes with the file wins; the one made from its date in local time is
            // the fallback.
            if (auto fi = release.find(a, name)) return fi->stamp.empty() ? stamp14(fi->mtime) : fi->stamp;
        }
    return std::string();
}

// Serves a folder on this machine. The status pages read it through a Release of their own, while
// the watch further down uses the one inside the server.
int serve_release(const Config& config, Log& log, sigset_t stop_signals) {
    HttpServer server(config, log);
    Release status_release(config.release, log);
    auto fleet = start_status(
        config, default_state_file(config.release), log, server, {},
        [&status_release] { return release_listing(status_release); },
        [&status_release](std::string_view area, std::string_view archive) {
            return release_stamp(status_release, area, archive);
        });
    announce(server, config, log, fleet != nullptr);
    warn_if_key_readable(config.key, log);
    remove_orphan_caches(log);
    if (!config.public_url.empty() && config.packed.empty())
        log.warn("registers fetch archives from " + config.public_url +
                 ", which kalsrv cannot check: give --packed WWW, the folder kalsrv pack wrote");

    // The release is checked now and every few seconds, so a problem shows
    // when it is made, not on some register's request.
    ReleaseWatch watch(server.release(), server.packed(), log);
    // This first poll runs on the calling thread, so problems already there are logged before the
    // first request is served. Later polls log just what changed since.
    watch.poll();
    {
        // The inner block destroys the watcher before the last log line and before watch, which
        // its callback uses.
        Periodic watcher(
            "release check", [&] { watch.poll(); }, [] { return std::chrono::milliseconds(3000); }, log, false);
        serve_until_signalled(server, stop_signals);
    }
    log.line("kalsrv: stopped");
    return 0;
}

// Serves whatever release the cache holds as current. The follower fills the cache from the
// channel in the background, and one verifier, loaded from the public key, serves them both.
int serve_following(const Config& config, Log& log, sigset_t stop_signals) {
    const Verifier verifier = Verifier::load(config.pubkey);
    // Without --caixas the file is looked for in the cache folder, as an administrator puts it
    // there by hand.
    const std::filesystem::path caixas = config.caixas.empty() ? config.cache_dir / "caixas.csv" : config.caixas;
    chain::KeepLimits keep;
    keep.releases = static_cast<size_t>(config.keep_releases);
    // The default of 4096 MB is 4294967296 bytes, one more than 32 bits can hold, so this product
    // needs a 64-bit type.
    keep.bytes = config.keep_mb * 1024 * 1024;
    chain::ReleaseCache cache(config.cache_dir, caixas, verifier, keep, log);
    chain::FollowOptions fo;
    fo.origin = config.follow;
    fo.store = config.store;
    fo.poll = std::chrono::seconds(config.poll_seconds);
    // Already in bytes: parse_serve_options multiplied the kilobytes by 1024.
    fo.http.max_bytes_per_second = config.max_rate;
    chain::Follower follower(fo, cache, verifier, log);
    // Just a warning, so a new store can start before its file is written.
    if (!std::filesystem::exists(caixas))
        log.warn("no " + caixas.string() + ": no register takes peripheral files until it is written (--caixas FILE)");

    HttpServer server(config, log, cache);
    status::Options o;
    // The callbacks hold references to follower and cache. Both are declared before fleet, which
    // keeps the callbacks, and so are destroyed after it.
    o.more_metrics = [&](const status::Snapshot& s) {
        return chain::follow_metrics(follower.state(), cache, config.store, s);
    };
    o.notices = [&] { return chain::follow_notices(follower.state()); };
    auto fleet = start_status(
        config, config.cache_dir / "kalsrv-status.db", log, server, o,
        [&cache] {
            std::vector<status::ReleaseFile> files;
            // One answer of current() is used for the whole loop, so a release switched in
            // meanwhile cannot mix into the listing. Before any release is there the list is
            // empty.
            if (auto r = cache.current())
                for (Area area : kAreas)
                    for (const auto& fi : r->list(area))
                        files.push_back({std::string(area_folder(area)), fi.name, fi.stamp, fi.size});
            return files;
        },
        [&cache](std::string_view area, std::string_view archive) {
            // Held in a variable so that the test and the lookup concern the same release, even
            // when the follower switches in between.
            auto r = cache.current();
            return r ? release_stamp(*r, area, archive) : std::string();
        });
    announce(server, config, log, fleet != nullptr);
    log.line("following " + config.follow + " as store " + config.store + ", the channel polled every " +
             std::to_string(config.poll_seconds) + " s");
    {
        // The wait is asked of the follower each time instead of being fixed, which lets it vary
        // the time between polls.
        Periodic poller(
            "following the channel", [&] { follower.poll(); }, [&] { return follower.next_wait(); }, log, true);
        serve_until_signalled(server, stop_signals);
        // Tells the follower to stop while the poller still exists; the end of the block then
        // destroys the poller. In the other order a poll under way would not hear of the shutdown
        // first.
        follower.stop();
    }
    log.line("kalsrv: stopped");
    return 0;
}

// Options are parsed before anything else, so a mistake in them ends the program before a log file
// is opened or a signal blocked.
int serve(const std::vector<std::string>& args) {
    Config config = parse_serve_options(args);
    Log log;
    if (!config.log_file.empty()) log.open_file(config.log_file);
    // Must stay ahead of both serve functions, whose threads take over the signal mask set here.
    const sigset_t stop_signals = prepare_process();
    return config.follow.empty() ? serve_release(config, log, stop_signals)
                                 : serve_following(config, log, stop_signals);
}

}  // namespace

// Puts the file next to the release folder and not inside it: "/srv/kal" gives
// "/srv/kal.kalsrv-status.db". The path is made absolute first, so "." works too.
std::filesystem::path default_state_file(const std::filesystem::path& release) {
    std::filesystem::path dir = std::filesystem::absolute(release).lexically_normal();
    // A trailing slash, or a "." that was normalised away, leaves the last part empty; going up
    // once turns "/srv/kal/" into "/srv/kal".
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path() / (dir.filename().string() + ".kalsrv-status.db");
}

// Adds a final slash when there is none, so that folder names can be appended directly. The prefix
// test also guarantees that the text is not empty when back() is called.
std::string normalise_public_url(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw Fatal("--public-url must start with http:// or https://, got " + url);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused along with the control characters.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '&' || c == '=' || c == 0x7F)
            throw Fatal("--public-url must not hold blanks, control characters, '&' or '='");
    return url.back() == '/' ? url : url + "/";
}

// Works like normalise_public_url, except that '&' and '=' are allowed.
std::string normalise_follow_url(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw Fatal("--follow must start with http:// or https://, got " + url);
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            throw Fatal("--follow must not hold blanks or control characters");
    return url.back() == '/' ? url : url + "/";
}

// Runs in two passes: the loop stores and range-checks each option by itself, and the rules
// between options follow once all are known, so their order on the command line does not matter. A
// repeated option replaces its earlier value, except --server-name and --status-host, which add to
// a list.
Config parse_serve_options(const std::vector<std::string>& args) {
    Config c;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--release")
            c.release = value_of(args, i);
        else if (a == "--key")
            c.key = value_of(args, i);
        else if (a == "--listen")
            parse_listen(value_of(args, i), c);
        else if (a == "--public-url")
            c.public_url = normalise_public_url(value_of(args, i));
        else if (a == "--server-name") {
            // Kept in lower case because host names do not depend on case. The allowed characters
            // leave out the colon, so a name given with a port is refused; 253 is the longest a
            // DNS name can be.
            const std::string v = lower_ascii(trim(value_of(args, i)));
            if (v.empty() || v.size() > 253 ||
                v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
                throw Fatal("--server-name wants a host name (letters, digits, '.' and '-'), got " + v);
            c.server_names.push_back(v);
        } else if (a == "--confirm")
            c.confirm = true;
        else if (a == "--date-format")
            c.date_format = value_of(args, i);
        else if (a == "--log")
            c.log_file = value_of(args, i);
        else if (a == "--cache")
            c.cache_dir = value_of(args, i);
        else if (a == "--follow")
            c.follow = normalise_follow_url(value_of(args, i));
        else if (a == "--store") {
            c.store = value_of(args, i);
            // Checked while parsing, so a code the channel could not carry stops the start instead
            // of failing at the first poll.
            if (auto problem = chain::store_code_problem(c.store); !problem.empty()) throw Fatal("--store: " + problem);
        } else if (a == "--pubkey")
            c.pubkey = value_of(args, i);
        else if (a == "--caixas")
            c.caixas = value_of(args, i);
        else if (a == "--poll" || a == "--keep" || a == "--keep-mb" || a == "--max-rate") {
            const std::string v = value_of(args, i);
            // Seven digits at most keep the conversions below from overflowing. --keep starts at 2
            // because the served release is counted: with 1 there would be none to go back to.
            if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stol(v) < (a == "--keep" ? 2 : 1))
                throw Fatal(a + " wants a whole number" + (a == "--keep" ? " from 2" : " from 1") + " to 9999999");
            if (a == "--poll") c.poll_seconds = std::stoi(v);
            if (a == "--keep") c.keep_releases = std::stoi(v);
            if (a == "--keep-mb") c.keep_mb = std::stoull(v);
            // Stored in bytes per second: 500 becomes 512000.
            if (a == "--max-rate") c.max_rate = std::stoull(v) * 1024;
        } else if (a == "--packed")
            c.packed = value_of(args, i);
        else if (a == "--state")
            c.state_file = value_of(args, i);
        else if (a == "--no-status")
            c.status = false;
        else if (a == "--status-host")
            c.status_hosts.push_back(value_of(args, i));
        else if (a == "--admin-token") {
            // Trimmed before the test, so a value of blanks counts as empty. An empty token must
            // not get through, because elsewhere it means that none is set.
            c.admin_token = trim(value_of(args, i));
            if (c.admin_token.empty()) throw Fatal("--admin-token must not be empty");
        } else if (a == "--admin-token-file") {
            const std::string f = value_of(args, i);
            c.admin_token_file = f;
            std::ifstream in(f);
            std::string line;
            // Reads the first line and ignores the rest, so the file may hold notes below it. An
            // empty file fails here, a blank first line at the test after the trim.
            if (!in || !std::getline(in, line)) throw Fatal("cannot read the admin token from " + f);
            // This is the same field that --admin-token sets, so the later of the two options
            // wins. The file's name is kept as well, for the check of its mode in announce.
            c.admin_token = trim(line);
            if (c.admin_token.empty()) throw Fatal("the admin token file " + f + " holds no token");
        } else if (a == "--silent-after" || a == "--keep-days") {
            const std::string v = value_of(args, i);
            // One range check for both options; the conditional after it yields the chosen field
            // itself, which is then assigned.
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
                throw Fatal(a + " wants a whole number from 1 to 99999");
            (a == "--keep-days" ? c.keep_days : c.silent_hours) = std::stoi(v);
        } else if (a == "--threads") {
            std::string v = value_of(args, i);
            // Three digits at most, then the range: 0 and 257 are both refused.
            if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < 1 || std::stoi(v) > 256)
                throw Fatal("--threads wants a number from 1 to 256");
            c.threads = std::stoi(v);
        } else if (a == "--max-connections" || a == "--connections-per-address") {
            const std::string v = value_of(args, i);
            // Zero is refused for both limits, since it would admit no connection at all.
            if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
                throw Fatal(a + " wants a whole number from 1 to 999999");
            (a == "--max-connections" ? c.max_connections : c.connections_per_address) = std::stoi(v);
        } else if (a == "--settle") {
            c.settle_seconds = parse_settle(value_of(args, i));
        } else if (a == "--request-timeout") {
            std::string v = value_of(args, i);
            // Unlike --settle, 0 is refused: it would leave a client no time to send its request.
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
                throw Fatal("--request-timeout wants seconds from 1 to 9999");
            c.request_timeout = std::stoi(v);
        } else {
            throw Fatal("unknown option " + a + " (see kalsrv --help)");
        }
    }
    if (c.date_format.empty()) throw Fatal("--date-format must not be empty");
    // Tests the default as well as a given format, so a bad default would show at every start.
    if (auto problem = date_format_problem(c.date_format); !problem.empty())
        throw Fatal("--date-format \"" + c.date_format + "\": " + problem);
    // Following has its own requirements and returns early, before the tests that demand --release
    // and --key.
    if (!c.follow.empty()) {
        if (!c.release.empty() || !c.key.empty() || !c.public_url.empty() || !c.packed.empty())
            throw Fatal(
                "--follow replaces --release, --key, --public-url and --packed: the releases and their "
                "signatures come from the head office");
        if (c.store.empty()) throw Fatal("--follow needs --store CODE, this store's code in the channel");
        if (c.pubkey.empty()) throw Fatal("--follow needs --pubkey FILE, the public half of the release key");
        // Set just for following, where fetched releases have to outlast a restart. When a folder
        // is served the path stays empty, which stands for the private temporary folder.
        if (c.cache_dir.empty()) c.cache_dir = "/var/cache/kalsrv";
        return c;
    }
    // Reached without --follow, where these three have no use; refusing them shows a forgotten URL
    // instead of starting a server of the other kind.
    if (!c.store.empty() || !c.pubkey.empty() || !c.caixas.empty())
        throw Fatal("--store, --pubkey and --caixas go with --follow URL");
    if (c.release.empty()) throw Fatal("--release DIR is required (see kalsrv --help)");
    if (c.key.empty()) throw Fatal("--key KEY is required (see kalsrv --help)");
    // Without a public URL the archives come from this server, and there is no packed copy to
    // compare them with.
    if (!c.packed.empty() && c.public_url.empty())
        throw Fatal("--packed WWW goes with --public-url, the address at which a web server serves WWW");
    if (!c.packed.empty() && !std::filesystem::is_directory(c.packed))
        throw Fatal("packed folder " + c.packed.string() + " does not exist or is not a folder");
    return c;
}

// Returns 0 for success, 1 for errors and for problems found by check, and 2 when called with no
// arguments, in which case the usage goes to standard error and not to standard output.
int run(const std::vector<std::string>& args) {
    try {
        if (args.empty()) {
            std::cerr << kUsage;
            return 2;
        }
        // Comes before the search for --help, so that "rollout --help" reaches the rollout command
        // and its own usage.
        if (args[0] == "rollout") return chain::rollout_command(args);
        // Looks at every argument, so "pack --help" prints this usage instead of packing. An
        // option's value spelled "-h" counts as well.
        for (const auto& a : args) {
            if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (a == "--version") {
                std::cout << kVersion << std::endl;
                return 0;
            }
        }
        if (args[0] == "keygen") return keygen(args);
        if (args[0] == "pack") return pack(args);
        if (args[0] == "pubkey") return pubkey(args);
        if (args[0] == "check") return check(args);
        // With no command word the list is all options, which is why the parser starts at index 0
        // and command_options at 1. A mistyped command ends up here too and is refused as an
        // unknown option.
        return serve(args);
    } catch (const Fatal& e) {
        std::cerr << "kalsrv: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kalsrv: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kalsrv
