/*
 * Detects the host's init system and routes service creation and control through it. ChooseSystem
 * walks a fixed registry in order and keeps the first entry whose probe succeeds in g_chosen; New
 * builds the service through that entry, so it fails until ChooseSystem has run. The probes look
 * at files below the service root and at the search path, and the upstart one may also run
 * initctl.
 */
#include "vantor/service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "core/signals.h"
#include "vantor/service/command.h"
#include "vantor/service/systems.h"

namespace zelta::vantor::service {
namespace {

// Follows links, so a dangling link counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool onPath(const std::string& name) {
  return !lookPath(name).empty();
}

// A file that cannot be opened reads as empty text, which the probes take as no match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \r\n");
  return s.substr(b, e - b + 1);
}

// Whether a line of /etc/inittab matches "::sysinit:.*<words[0]>.*<words[1]>...".
bool inittabMatches(std::initializer_list<const char*> words) {
  const std::string inittab = serviceRoot() + "etc/inittab";
  if (!exists(inittab)) return false;
  std::stringstream ss(readFile(inittab));
  std::string line;
  while (std::getline(ss, line)) {
    size_t pos = line.find("::sysinit:");
    if (pos == std::string::npos) continue;
    // Steps over the 10 characters of "::sysinit:", so the marker's own "sysinit" cannot satisfy a
    // wanted word.
    pos += 10;
    bool all = true;
    for (const char* w : words) {
      pos = line.find(w, pos);
      if (pos == std::string::npos) {
        all = false;
        break;
      }
      // Going on behind the word enforces the order: "::sysinit:/sbin/openrc sysinit" matches
      // {"openrc", "sysinit"}, the reverse order does not.
      pos += std::strlen(w);
    }
    if (all) return true;
  }
  return false;
}

// Adapts a name, a kind and a probe function to System. The name is held as a bare pointer, so it
// must outlive the object, as the registry's literals do.
class SimpleSystem : public System {
 public:
  using DetectFn = bool (*)();
  SimpleSystem(const char* name, InitKind kind, DetectFn detect)
      : name_(name), kind_(kind), detect_(detect) {}
  bool Detect() const override { return detect_(); }
  Result<std::unique_ptr<Service>> New(Interface& program, const Config& def) const override {
    return newInitService(kind_, program, def, name_);
  }
  std::string String() const override { return name_; }

 private:
  const char* name_;
  InitKind kind_;
  DetectFn detect_;
};

bool isSystemd() {
  const std::string root = serviceRoot();
  if (exists(root + "run/systemd/system")) return true;
  // The kernel ends comm with a newline, hence the trim before the exact comparison.
  return onPath("systemctl") && trim(readFile(root + "proc/1/comm")) == "systemd";
}

bool isUpstart() {
  const std::string root = serviceRoot();
  if (exists(root + "sbin/upstart-udev-bridge")) return true;
  if (!exists(root + "sbin/initctl")) return false;
  CommandOutcome r = runCommand(root + "sbin/initctl", true, {"--version"});
  return r.err.ok() && r.output.find("initctl (upstart") != std::string::npos;
}

bool isOpenRC() {
  return onPath("openrc-init") || inittabMatches({"openrc", "sysinit"});
}

bool isRCS() {
  // A host that has the "service" tool is left to the later entries, whose System V variant
  // controls services through that tool.
  return exists(serviceRoot() + "etc/init.d/rcS") && !onPath("service") && inittabMatches({"rcS"});
}

bool isProcd() {
  return onPath("procd");
}
bool always() {
  return true;
}

const System* g_chosen = nullptr;

}  // namespace

void ChooseSystem() {
  // Static because g_chosen points into the array after the call returns. The order is the
  // priority, and the entry that always matches must stay last or it would hide those behind it.
  static const SimpleSystem registry[] = {
      {"linux-systemd", InitKind::Systemd, isSystemd},
      {"linux-upstart", InitKind::Upstart, isUpstart},
      {"linux-openrc", InitKind::OpenRC, isOpenRC},
      {"linux-rcs", InitKind::Rcs, isRCS},
      {"linux-procd", InitKind::Procd, isProcd},
      {"unix-systemv", InitKind::SystemV, always},
  };
  g_chosen = nullptr;
  for (const auto& s : registry) {
    if (s.Detect()) {
      g_chosen = &s;
      return;
    }
  }
}

const System* ChosenSystem() {
  return g_chosen;
}

Result<std::unique_ptr<Service>> New(Interface& program, const Config& def) {
  if (def.Name.empty()) return fail("Config.Name field is required.");
  if (!g_chosen) return fail("No service system detected.");
  return g_chosen->New(program, def);
}

std::string Service::String() const {
  return def_.DisplayName.empty() ? def_.Name : def_.DisplayName;
}

zelta::Status Service::Run() {
  // Subscribe before Start, so a stop request that arrives while the program
  // starts is not lost.
  auto q = std::make_shared<signals::Queue>();
  signals::subscribe(q, {SIGINT, SIGTERM});
  // A failed Start ends the run at once, without waiting for a signal or calling Stop.
  if (zelta::Status st = program_.Start(*this); !st) return st;
  q->pop();
  return program_.Stop(*this);
}

zelta::Status Control(Service& s, const std::string& action) {
  zelta::Status st;
  if (action == "start") {
    st = s.Start();
  } else if (action == "stop") {
    st = s.Stop();
  } else if (action == "restart") {
    st = s.Restart();
  } else if (action == "install") {
    st = s.Install();
  } else if (action == "uninstall") {
    st = s.Uninstall();
  } else {
    return fail("Unknown action " + action);
  }
  // Puts the action and display name before the cause, as in "Failed to start X: exit status 5".
  if (!st) return fail("Failed to " + action + " " + s.String() + ": " + st.err());
  return {};
}

}  // namespace zelta::vantor::service
