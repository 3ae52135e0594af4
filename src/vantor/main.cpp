// vantor: the management server. Parses the command line, finds the
// installation root and then generates the console certificate (-c), runs as
// the server (-s run) or performs one service action.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/db.h"
#include "core/db/schema.h"
#include "core/log.h"
#include "core/process.h"
#include "core/signals.h"
#include "net/open_files.h"
#include "vantor/api/serve.h"
#include "vantor/localca/local_ca.h"
#include "vantor/service/kill.h"
#include "vantor/service/service.h"

namespace {

using namespace zelta;
namespace service = zelta::vantor::service;

// Written once during start-up, read-only afterwards.
std::string g_root;
std::shared_ptr<signals::Queue> g_signals;

constexpr const char* kServiceName = "zelta";

// The engine's processes, by name; an init script of the service, which
// carries the same name while it runs, is spared.
void killEngine() {
  service::PkillSparingInitScript("zelta", kServiceName);
}

constexpr const char* kUsage =
    "Usage of vantor:\n"
    "  -c value\n"
    "    \tgenerate certificate\n"
    "  -s string\n"
    "    \tservice control (default \"run\")\n";

struct Options {
  std::string action = "run";
  std::vector<std::string> hosts;
};

[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  log::exitNow(2);
}

// Options only; a value follows as the next word or after '='.
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      if (i + 1 < argc) usageError(std::string("unexpected argument: ") + argv[i + 1]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') usageError("unexpected argument: " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      log::exitNow(0);
    }
    if (name != "s" && name != "c") usageError("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= argc) usageError("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (name == "s") {
      o.action = value;
    } else {
      o.hosts.push_back(value);
    }
  }
  return o;
}

void shutdownSequence() {
  Pkill("tessel");
  killEngine();
  log::info("Stopped");
}

// Hang-up reloads the engine; every other subscribed signal ends the process
// through the shutdown sequence.
void signalTask() {
  for (;;) {
    int sig = g_signals->pop();
    log::info("Received signal {}", log::quote(signals::name(sig)));
    if (sig == SIGHUP) {
      CommandResult r = RunCommand(g_root + "sbin/zelta", {"-s", "reload"});
      log::info("{} {} {}", r.status, r.output, r.error.empty() ? "<nil>" : r.error);
      continue;
    }
    shutdownSequence();
    log::exitNow(0);
  }
}

class Program : public service::Interface {
 public:
  zelta::Status Start(service::Service&) override {
    std::thread([] {
      // On a large log table the indexes take minutes: they are built once
      // the console answers, never on the way to a start or a stop.
      zelta::Status st = vantor::api::Serve(g_root, [] {
        std::thread([] {
          if (zelta::Status s = db::BuildMissingIndexes(); !s)
            log::info("database: the indexes of waf_logs were not added: {}", s.err());
        }).detach();
      });
      // The process stays up to keep the engine supervised, but says why
      // nothing answers.
      if (!st) log::info("https server stopped: {}", st.err());
    }).detach();
    return {};
  }
  zelta::Status Stop(service::Service&) override {
    if (!g_signals) log::exitNow(0);
    g_signals->push(SIGINT);
    return {};
  }
};

service::Config serviceDefinition() {
  service::Config c;
  c.Name = kServiceName;
  c.DisplayName = "Zelta Service";
  c.Description = "Zelta Admin Service";
  c.Dependencies = {"After=network.target syslog.target"};
  c.Option["TimeoutStopSec"] = std::string("7s");
  return c;
}

[[noreturn]] void dispatch(const std::string& action) {
  static Program program;
  auto svc = service::New(program, serviceDefinition());
  if (!svc) log::fatalLine(svc.err());
  service::Service& s = **svc;

  if (action == "run") {
    killEngine();
    Pkill("tessel");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)RunNoWait(g_root + "captcha/tessel", {});
    (void)RunCommand(g_root + "sbin/zelta", {});
    if (zelta::Status st = s.Run(); !st) log::fatalLine(st.err());
    // Stop handed an interrupt to the signal task, which ends the process
    // once the engine and the captcha server are killed.
    for (;;)
      pause();
  }
  if (action == "status") {
    auto st = s.GetStatus();
    if (!st) log::fatalLine(st.err());
    if (*st == service::Status::Running) log::info("Running");
    if (*st == service::Status::Stopped) log::info("Stopped");
    log::exitNow(0);
  }
  if (action == "stop" || action == "restart") {
    killEngine();
    Pkill("tessel");
  }
  if (zelta::Status st = service::Control(s, action); !st) log::fatalLine(st.err());
  log::info("Success");
  log::exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (backup statements, whole answers, files) come from and
  // go back to the system. By default the allocator raises this bound to the
  // largest block freed so far and keeps such blocks in its per-thread heaps
  // afterwards, where they fragment: under a steady mixed load the server's
  // memory kept climbing.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that bound also fixes at 128 KB the free memory a heap keeps at
  // its top: an answer of a few hundred KB went back to the system when it
  // was freed and was faulted in again, page by page, for the next request.
  // A heap now keeps up to 1 MiB for reuse (larger blocks come from the
  // system anyway); the periodic trim below hands back what stays unused. At
  // 8 MiB the soak's memory kept growing.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // One heap per core rather than the default eight per core: every heap keeps its
  // own free and partly used pages, and the many short-lived threads (the
  // pool's workers, a backup's producers) spread over all of them. Under the
  // soak's mixed load the server's memory kept growing with eight a core
  // (to 99 MB); with one it held at 60 MB, and the allocator's locks did not
  // slow the load down.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // Each console connection holds a descriptor; the soft limit is often 1024.
  if (zelta::Status s = net::raiseOpenFileLimit(); !s) log::info("{}", s.err());
  service::ChooseSystem();
  Options opts = parseArgs(argc, argv);
  g_root = GetRootDirectory();

  if (!opts.hosts.empty()) {
    vantor::localca::MakeCert(g_root, opts.hosts);
    return 0;
  }

  struct stat st;
  if (::stat((g_root + "web/conf/server.crt").c_str(), &st) != 0)
    log::fatal("please use -c to generate certificate");
  if (zelta::Status s = InitConf(g_root + "web/conf/config.json"); !s)
    log::fatal("error: {}", s.err());
  if (zelta::Status s = db::InitDb(); !s) log::fatal("error: {}", s.err());

  g_signals = std::make_shared<signals::Queue>();
  signals::subscribe(g_signals, {SIGINT, SIGTERM, SIGHUP});
  std::thread(signalTask).detach();
  // Freed memory stays with the allocator's per-thread heaps, each as large as
  // its busiest moment; handing the free pages back now and then keeps the
  // resident size near what is in use.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      malloc_trim(0);
    }
  }).detach();

  dispatch(opts.action);
}
