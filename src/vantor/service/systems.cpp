/*
 * Implements install, uninstall, start, stop, restart and status for six init systems.
 * newInitService picks the class for a kind; each derives from InitService, which holds the path
 * of the registration file and writes it from a rendered template. The actions then go through
 * runCommand, either to the system's own tool or to the installed script itself. Status queries
 * mostly judge the tool's printed answer, since a non-zero exit may merely mean that the service
 * is stopped.
 */
#include "vantor/service/systems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "vantor/service/command.h"
#include "vantor/service/templates.h"

namespace zelta::vantor::service {
namespace {

// Makes the system's message fit behind a prefix such as "open <path>: " by lowering its first
// letter, unless the second is a capital too.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Uses lstat, so a dangling link also counts as existing and writeFile refuses the path instead of
// creating a file through the link.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that is already gone is an error too, so uninstalling a service without its file fails.
zelta::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail("remove " + path + ": " + errnoText(errno));
  return {};
}

// Fails when something already exists at `link`; an old link is not replaced.
zelta::Status symlinkTo(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return fail("symlink " + target + " " + link + ": " + errnoText(errno));
  return {};
}

zelta::Status chmodFile(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod " + path + ": " + errnoText(errno));
  return {};
}

// A file created for writing; closed when it goes out of scope.
class NewFile {
 public:
  // A constructor cannot return a status, so the failure is kept for opened(), which has to be
  // checked before the first write.
  NewFile(std::string path, mode_t mode) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd_ < 0) err_ = fail("open " + path_ + ": " + errnoText(errno));
  }
  ~NewFile() { close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const zelta::Status& opened() const { return err_; }
  // A single write call may take fewer bytes than offered, so the loop goes on from `done` until
  // the whole text is out. An interrupted call is repeated.
  zelta::Status write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write " + path_ + ": " + errnoText(errno));
      done += static_cast<size_t>(n);
    }
    return {};
  }
  // May be called early and again by the destructor; the -1 keeps the descriptor from being closed
  // twice.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  zelta::Status err_;
};

// The program the service runs: the configured one, else this process's own.
Result<std::string> programPath(const Config& def) {
  if (!def.Executable.empty()) return def.Executable;
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail("readlink /proc/self/exe: " + errnoText(errno));
  return std::string(buf, static_cast<size_t>(n));
}

// For actions where only success matters: the output is not collected, and a non-zero exit arrives
// as "exit status N".
zelta::Status run(const std::string& command, const std::vector<std::string>& args) {
  return runCommand(command, false, args).err;
}

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Error notInstalled() {
  return fail("the service is not installed");
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A command that could not be run at all gives no exit code.
bool notRun(const CommandOutcome& r) {
  // The pair is unambiguous, because runCommand gives a tool that ran and failed its non-zero
  // code, or -1 for a signal. The status queries use this to tell a missing tool from one that
  // answered with a failing exit.
  return !r.err.ok() && r.code == 0;
}

// Common ground of the six: the definition, the program and the file the
// system's registration lives in.
class InitService : public Service {
 public:
  InitService(Interface& p, Config def, std::string platform, std::string file)
      : Service(p, std::move(def)), platform_(std::move(platform)), file_(std::move(file)) {}
  std::string Platform() const override { return platform_; }

 protected:
  // Refuses an existing file, then creates it with `mode` (less the umask) and
  // writes the text that `render` makes from the program path. `executable`
  // sets it to 0755 afterwards.
  template <class Render>
  zelta::Status writeFile(mode_t mode, bool executable, Render render) {
    // An installed registration is never overwritten; it has to be uninstalled before a new one
    // can be written.
    if (exists(file_)) return fail("Init already exists: " + file_);
    NewFile f(file_, mode);
    if (!f.opened().ok()) return f.opened();
    auto path = programPath(def_);
    if (!path) return path.error();
    if (zelta::Status st = f.write(render(*path)); !st) return st;
    f.close();
    // The mode passed to open cannot do this: 0666 under a umask of 022 gives 0644, without
    // execute permission. chmod ignores the umask and sets 0755 exactly.
    if (executable) return chmodFile(file_, 0755);
    return {};
  }

  std::string platform_;
  std::string file_;
};

// ---- systemd ---------------------------------------------------------------

// The number after the first "systemd " that has one, as the regular
// expression "systemd ([0-9]+)" finds it; -1 when there is none.
long systemdVersion(const std::string& text) {
  for (size_t at = text.find("systemd "); at != std::string::npos;
       at = text.find("systemd ", at + 1)) {
    // 8 is the length of "systemd ". The limit of nine digits keeps the number within a 32-bit
    // long, so stol cannot throw. "systemd 249 (249.11)" gives 249; a match with no digit behind
    // it sends the search on to the next one.
    size_t d = at + 8, e = d;
    while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e])) && e - d < 9)
      ++e;
    if (e > d) return std::stol(text.substr(d, e - d));
  }
  return -1;
}

// Output files need a systemd above 235; an unreadable version counts as new.
bool systemdOutputFiles() {
  // The command's error is not looked at: if it could not run, the output is empty, the version is
  // -1 and the answer is true. Version 235 gives false, 236 true.
  long v = systemdVersion(runCommand("systemctl", true, {"--version"}).output);
  return v < 0 || v > 235;
}

class Systemd : public InitService {
 public:
  // `def` is copied into the base rather than moved, because the same argument list reads def.Name
  // and the order in which arguments are evaluated is not fixed. The other five constructors
  // follow the same pattern.
  Systemd(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform),
                    serviceRoot() + "etc/systemd/system/" + def.Name + ".service"),
        unit_(def_.Name + ".service") {}

  // Writes the unit, enables it for boot and has systemd read its files again, stopping at the
  // first failure. The service is not started here.
  zelta::Status Install() override {
    zelta::Status st = writeFile(0644, false, [&](const std::string& path) {
      return systemdUnit(def_, path, systemdOutputFiles());
    });
    if (!st) return st;
    if (st = run("systemctl", {"enable", unit_}); !st) return st;
    return run("systemctl", {"daemon-reload"});
  }
  zelta::Status Uninstall() override {
    // Has to come before the removal: systemctl reads from the unit file which links to take away.
    // The reload at the end makes systemd drop the deleted unit.
    if (zelta::Status st = run("systemctl", {"disable", unit_}); !st) return st;
    if (zelta::Status st = removeFile(file_); !st) return st;
    return run("systemctl", {"daemon-reload"});
  }
  zelta::Status Start() override { return run("systemctl", {"start", unit_}); }
  zelta::Status Stop() override { return run("systemctl", {"stop", unit_}); }
  zelta::Status Restart() override { return run("systemctl", {"restart", unit_}); }
  Result<Status> GetStatus() override {
    CommandOutcome r = runCommand("systemctl", true, {"is-active", unit_});
    // is-active exits non-zero for a unit that is not active, so only a command that did not run
    // counts as an error here; otherwise the printed word decides.
    if (notRun(r)) return r.err.error();
    if (startsWith(r.output, "active") || startsWith(r.output, "activating"))
      return Status::Running;
    if (startsWith(r.output, "failed")) return fail("service in failed state");
    if (!startsWith(r.output, "inactive")) return notInstalled();
    // is-active prints "inactive" for a unit it does not know as well, so the list of unit files
    // decides between stopped and not installed.
    CommandOutcome files =
        runCommand("systemctl", true, {"list-unit-files", "-t", "service", unit_});
    if (notRun(files)) return files.err.error();
    if (files.output.find(def_.Name) != std::string::npos) return Status::Stopped;
    return notInstalled();
  }

 private:
  std::string unit_;
};

// ---- upstart ---------------------------------------------------------------

// The version in "initctl (upstart N.N.N)" (any character between the
// numbers, as the regular expression "initctl \(upstart (\d+.\d+.\d+)\)"
// has it); false when there is none.
bool upstartVersion(const std::string& text, long v[3]) {
  const std::string lead = "initctl (upstart ";
  for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    size_t i = at + lead.size();
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      // Steps over exactly one character, whatever it is, between two numbers; text that ends
      // there is no match.
      if (part > 0 && i++ >= text.size()) ok = false;
      size_t d = i;
      while (ok && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
             i - d < 9)
        ++i;
      // A part without digits fails the match, and the outer loop tries the next occurrence of the
      // lead.
      if (!ok || i == d) {
        ok = false;
      } else {
        v[part] = std::stol(text.substr(d, i - d));
      }
    }
    // "initctl (upstart 1.12.2)" fills v with 1, 12, 2 and stops at the bracket. Without the
    // bracket the match is rejected, so `v` may hold leftovers and is meaningful only when true is
    // returned.
    if (ok && i < text.size() && text[i] == ')') return true;
  }
  return false;
}

// "kill signal INT" came after upstart 0.6.5; a version that cannot be read
// is taken to be newer.
bool upstartKnowsKillSignal() {
  long v[3];
  if (!upstartVersion(runCommand("initctl", true, {"--version"}).output, v)) return true;
  const long oldest[3] = {0, 6, 5};
  // Compares part by part as numbers and strictly: 0.6.5 itself gives false, 0.6.6 and 0.10.0 give
  // true.
  return std::lexicographical_compare(oldest, oldest + 3, v, v + 3);
}

// The job file in etc/init is the whole registration, so installing and uninstalling need no tool
// beyond the version query made while rendering.
class Upstart : public InitService {
 public:
  Upstart(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform), serviceRoot() + "etc/init/" + def.Name + ".conf") {
  }
  zelta::Status Install() override {
    return writeFile(0666, false, [&](const std::string& path) {
      return upstartJob(def_, path, upstartKnowsKillSignal());
    });
  }
  zelta::Status Uninstall() override { return removeFile(file_); }
  zelta::Status Start() override { return run("initctl", {"start", def_.Name}); }
  zelta::Status Stop() override { return run("initctl", {"stop", def_.Name}); }
  zelta::Status Restart() override { return run("initctl", {"restart", def_.Name}); }
  Result<Status> GetStatus() override {
    CommandOutcome r = runCommand("initctl", true, {"status", def_.Name});
    if (notRun(r)) return r.err.error();
    // The name is part of the prefix, so the answer must be about this very job. Other answers, an
    // empty one included, read as not installed.
    if (startsWith(r.output, def_.Name + " start/running")) return Status::Running;
    if (startsWith(r.output, def_.Name + " stop/waiting")) return Status::Stopped;
    return notInstalled();
  }
};

// ---- openrc ----------------------------------------------------------------

class OpenRC : public InitService {
 public:
  OpenRC(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform), serviceRoot() + "etc/init.d/" + def.Name) {}
  zelta::Status Install() override {
    zelta::Status st =
        writeFile(0666, true, [&](const std::string& path) { return openrcScript(def_, path); });
    if (!st) return st;
    // Comes after the script is written, since rc-update looks the service up by its script in
    // etc/init.d.
    return run("rc-update", {"add", def_.Name});
  }
  zelta::Status Uninstall() override {
    if (zelta::Status st = removeFile(file_); !st) return st;
    return run("rc-update", {"delete", def_.Name});
  }
  zelta::Status Start() override { return run("rc-service", {def_.Name, "start"}); }
  zelta::Status Stop() override { return run("rc-service", {def_.Name, "stop"}); }
  zelta::Status Restart() override {
    // A failed stop ends the restart, so Start is not tried on a service that may still be
    // running. The short pause lets the old process finish its exit.
    if (zelta::Status st = Stop(); !st) return st;
    pause(50);
    return Start();
  }
  Result<Status> GetStatus() override {
    CommandOutcome r = runCommand("rc-service", true, {def_.Name, "status"});
    if (r.err.ok()) return Status::Running;
    // Here the exit code carries the state, not the text: 3 is a stopped service, 2 is taken as
    // not installed. A tool killed by a signal has code -1 and ends in the default branch, which
    // reports its output too.
    switch (r.code) {
      case 0:  // not run at all
      case 1:
        return r.err.error();
      case 2:
        return notInstalled();
      case 3:
        return Status::Stopped;
      default:
        return fail("unknown error: " + r.output + " - " + r.err.err());
    }
  }
};

// ---- rcs and System V --------------------------------------------------------

// Both run the same init script and read its answer to "status". A stopped
// service answers "Stopped" with exit status 1; that is a state, not a
// failure, so it is reported as stopped.
Result<Status> initScriptStatus(const CommandOutcome& r) {
  // Exit status 1 with "Stopped..." passes on to the prefix tests, while the same status with
  // other text returns the error. The test for a non-zero code keeps out commands that never ran,
  // whose code is 0.
  if (!r.err.ok() && !(r.code != 0 && startsWith(r.output, "Stopped"))) return r.err.error();
  if (startsWith(r.output, "Running")) return Status::Running;
  if (startsWith(r.output, "Stopped")) return Status::Stopped;
  return notInstalled();
}

// Runs the installed script directly, without a service tool, and registers it for boot through
// one link in etc/rc.d. The script therefore has to be executable, which writeFile sees to.
class Rcs : public InitService {
 public:
  Rcs(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform), serviceRoot() + "etc/init.d/" + def.Name),
        link_(serviceRoot() + "etc/rc.d/S50" + def_.Name) {}
  zelta::Status Install() override {
    zelta::Status st = writeFile(
        0666, true, [&](const std::string& path) { return initScript(def_, path, true); });
    if (!st) return st;
    return symlinkTo(file_, link_);
  }
  zelta::Status Uninstall() override {
    // The script and its boot link are separate entries, so each needs its own removal.
    if (zelta::Status st = removeFile(file_); !st) return st;
    return removeFile(link_);
  }
  zelta::Status Start() override { return run(file_, {"start"}); }
  zelta::Status Stop() override { return run(file_, {"stop"}); }
  zelta::Status Restart() override {
    if (zelta::Status st = Stop(); !st) return st;
    pause(50);
    return Start();
  }
  Result<Status> GetStatus() override {
    return initScriptStatus(runCommand(file_, true, {"status"}));
  }

 private:
  std::string link_;
};

// Controls the script through the "service" tool and registers it with run-level links: S50 links
// start it in levels 2 to 5, and K02 links stop it in 0, 1 and 6. The digits set its place among
// the other scripts of a level.
class SystemV : public InitService {
 public:
  SystemV(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform), serviceRoot() + "etc/init.d/" + def.Name) {}
  zelta::Status Install() override {
    zelta::Status st = writeFile(
        0666, true, [&](const std::string& path) { return initScript(def_, path, false); });
    if (!st) return st;
    const std::string root = serviceRoot();
    // Hosts lack some run-level directories; their links are simply left out.
    for (const char* level : {"2", "3", "4", "5"})
      (void)symlinkTo(file_, root + "etc/rc" + level + ".d/S50" + def_.Name);
    for (const char* level : {"0", "1", "6"})
      (void)symlinkTo(file_, root + "etc/rc" + level + ".d/K02" + def_.Name);
    return {};
  }
  zelta::Status Uninstall() override { return removeFile(file_); }
  zelta::Status Start() override { return run("service", {def_.Name, "start"}); }
  zelta::Status Stop() override { return run("service", {def_.Name, "stop"}); }
  zelta::Status Restart() override {
    if (zelta::Status st = Stop(); !st) return st;
    pause(50);
    return Start();
  }
  Result<Status> GetStatus() override {
    // "service" passes on the script's own output and exit status, so the reading shared with Rcs
    // applies.
    return initScriptStatus(runCommand("service", true, {def_.Name, "status"}));
  }
};

// ---- procd -----------------------------------------------------------------

class Procd : public InitService {
 public:
  Procd(Interface& p, Config def, std::string platform)
      : InitService(p, def, std::move(platform), serviceRoot() + "etc/init.d/" + def.Name) {}
  zelta::Status Install() override {
    zelta::Status st =
        writeFile(0666, true, [&](const std::string& path) { return procdScript(def_, path); });
    if (!st) return st;
    // The script registers itself: "enable" is a command that procd-style init scripts take from
    // rc.common. It runs the file just written, which must already be executable.
    return run(file_, {"enable"});
  }
  zelta::Status Uninstall() override {
    // Must run while the script still exists, because the script itself carries out "disable". If
    // it fails, the file stays in place.
    if (zelta::Status st = run(file_, {"disable"}); !st) return st;
    return removeFile(file_);
  }
  zelta::Status Start() override { return run(file_, {"start"}); }
  zelta::Status Stop() override { return run(file_, {"stop"}); }
  zelta::Status Restart() override {
    if (zelta::Status st = Stop(); !st) return st;
    pause(100);
    return Start();
  }
  Result<Status> GetStatus() override {
    CommandOutcome r = runCommand(file_, true, {"status"});
    // Exit status 3 is let through so that the text can decide, as with an "inactive" answer.
    // Other failures, including a script that could not be run, are returned as they are.
    if (!r.err.ok() && r.err.err() != "exit status 3") return r.err.error();
    if (startsWith(r.output, "running")) return Status::Running;
    if (startsWith(r.output, "inactive")) return Status::Stopped;
    return notInstalled();
  }
};

// Works for all six classes because their constructors take the same three arguments. The new
// object copies `def` but keeps only a reference to the program, which must outlive it.
template <class T>
std::unique_ptr<Service> make(Interface& p, const Config& def, const std::string& platform) {
  return std::make_unique<T>(p, def, platform);
}

}  // namespace

std::unique_ptr<Service> newInitService(InitKind kind, Interface& program, const Config& def,
                                        const std::string& platform) {
  switch (kind) {
    case InitKind::Systemd:
      return make<Systemd>(program, def, platform);
    case InitKind::Upstart:
      return make<Upstart>(program, def, platform);
    case InitKind::OpenRC:
      return make<OpenRC>(program, def, platform);
    case InitKind::Rcs:
      return make<Rcs>(program, def, platform);
    case InitKind::Procd:
      return make<Procd>(program, def, platform);
    // Leaves the switch for the final return, which also serves a value outside the enumeration,
    // so a service is always built. With no default label, compilers can warn when a newly added
    // kind is not handled here.
    case InitKind::SystemV:
      break;
  }
  return make<SystemV>(program, def, platform);
}

}  // namespace zelta::vantor::service
