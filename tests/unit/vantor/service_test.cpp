#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vantor/service/command.h"
#include "vantor/service/service.h"
#include "vantor/service/templates.h"

namespace zelta::vantor::service {
namespace {

namespace fs = std::filesystem;

// New needs a program to manage. These tests look at files and tool calls, not at a running
// program, so both methods just succeed.
class NullProgram : public Interface {
 public:
  zelta::Status Start(Service&) override { return {}; }
  zelta::Status Stop(Service&) override { return {}; }
};

// vantor's own service definition.
Config zeltaDefinition(const std::string& executable) {
  Config c;
  c.Name = "zelta";
  c.DisplayName = "Zelta Service";
  c.Description = "Zelta Admin Service";
  c.Dependencies = {"After=network.target syslog.target"};
  // Options are read by their type, so the explicit std::string matters: a TimeoutStopSec of
  // another type is treated as if it were absent.
  c.Option["TimeoutStopSec"] = std::string("7s");
  c.Executable = executable;
  return c;
}

// Splits at newlines: "a\n\nb" gives "a", "" and "b". A newline at the very end adds no empty
// line, so comparing lines does not tell whether the last one was ended. Empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l))
    out.push_back(l);
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::none) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the mode changes and before anyone runs the file as a script.
  std::ofstream(p, std::ios::binary) << text;
  if (perms != fs::perms::none) fs::permissions(p, perms);
}

// A host of our own: the service root and a search path holding only the
// stand-in tools that a test writes. Each stand-in records its name and
// arguments, one call a line.
class ServiceHost : public ::testing::Test {
 public:
  // Gives each test its own tree and tools. The old PATH and umask are kept first, since TearDown
  // has to put them back for the tests that follow in the same process.
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/service-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ / "root";
    bin_ = dir_ / "bin";
    fs::create_directories(root_);
    fs::create_directories(bin_);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("ZELTA_SERVICE_ROOT", root_.c_str(), 1);
    ::setenv("PATH", bin_.c_str(), 1);
    // A known umask makes file modes predictable: a file created with 0666 comes out as 0644.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("ZELTA_SERVICE_ROOT");
    fs::remove_all(dir_);
  }

  // A stand-in whose answer is the shell code `body` (it sees its arguments).
  void toolAt(const fs::path& where, const std::string& body) {
    writeFile(
        where,
        "#!/bin/sh\necho \"${0##*/} $*\" >> '" + (dir_ / "calls").string() + "'\n" + body + "\n",
        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  void tool(const std::string& name, const std::string& body) { toolAt(bin_ / name, body); }
  // A stand-in that prints `output` and exits with `code`.
  void answer(const std::string& name, const std::string& output, int code) {
    // The output goes between single quotes in the script, so it must not hold one itself. No
    // newline is added after it.
    tool(name, "printf '%s' '" + output + "'\nexit " + std::to_string(code));
  }

  // Empty when no tool has run since the log was last removed.
  std::vector<std::string> calls() { return lines(readFile(dir_ / "calls")); }
  // Removing a log that is not there is no error, so this can be called before any tool has run.
  void forgetCalls() { fs::remove(dir_ / "calls"); }

  std::unique_ptr<Service> make(Config def) {
    // Detection is done anew on each call, so a test can change the layout and call make again to
    // get the service of another system.
    ChooseSystem();
    auto s = New(program_, def);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err());
    return std::move(*s);
  }
  std::unique_ptr<Service> make() { return make(zeltaDefinition("/zelta/vantor")); }

  // lstat looks at the path itself and does not follow a symlink. The mask keeps the permission
  // bits, with setuid, setgid and sticky, and drops the file type. A missing file gives 0, which
  // matches none of the modes expected here.
  static mode_t modeOf(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // dir_ holds the root, the tools and the call log, so removing it clears everything. These
  // members are public because the layout lambdas reach them through a ServiceHost&, which C++
  // would not allow for protected members from inside a derived test class.
  fs::path dir_, root_, bin_;
  std::string saved_path_;
  mode_t old_umask_ = 0;
  NullProgram program_;
};

// ---- detection ---------------------------------------------------------------

TEST_F(ServiceHost, DetectsTheFirstSystemOfTheRegistryThatIsThere) {
  // want is the platform name that both ChosenSystem and the service made by New have to report.
  struct Case {
    const char* name;
    std::function<void(ServiceHost&)> layout;
    const char* want;
  };
  auto dir = [](ServiceHost& h, const char* p) { fs::create_directories(h.root_ / p); };
  auto file = [](ServiceHost& h, const char* p, const char* text) { writeFile(h.root_ / p, text); };
  // Some cases lay down marks of several systems, to fix which one wins; others take one needed
  // mark away, to show that the rest is not enough and the fallback is chosen.
  const Case cases[] = {
      {"nothing there: the fallback", [](ServiceHost&) {}, "unix-systemv"},
      {"systemd's run directory beats the upstart tools",
       [&](ServiceHost& h) {
         dir(h, "run/systemd/system");
         file(h, "sbin/upstart-udev-bridge", "");
         h.answer("initctl", "initctl (upstart 1.12.1)", 0);
         h.answer("openrc-init", "", 0);
       },
       "linux-systemd"},
      {"systemctl with systemd as process 1",
       [&](ServiceHost& h) {
         h.answer("systemctl", "", 0);
         // The spaces and line ending around the name must not matter; the next case shows that
         // the name itself has to match whole and not just by its start.
         file(h, "proc/1/comm", " systemd\r\n");
       },
       "linux-systemd"},
      {"systemctl, but another process 1",
       [&](ServiceHost& h) {
         h.answer("systemctl", "", 0);
         file(h, "proc/1/comm", "systemd-journal\n");
       },
       "unix-systemv"},
      {"process 1 is systemd, but no systemctl",
       [&](ServiceHost& h) { file(h, "proc/1/comm", "systemd\n"); }, "unix-systemv"},
      {"upstart's udev bridge", [&](ServiceHost& h) { file(h, "sbin/upstart-udev-bridge", ""); },
       "linux-upstart"},
      {"an initctl that is upstart's",
       [&](ServiceHost& h) {
         // This initctl lies under the service root and not on the search path. Its mere presence
         // is not enough: it has to name upstart in its answer, as the case after this one shows.
         h.toolAt(h.root_ / "sbin/initctl", "echo 'initctl (upstart 1.12.1)'");
       },
       "linux-upstart"},
      {"an initctl of another kind",
       [&](ServiceHost& h) { h.toolAt(h.root_ / "sbin/initctl", "echo 'initctl 2.0'"); },
       "unix-systemv"},
      {"openrc-init on the search path", [&](ServiceHost& h) { h.answer("openrc-init", "", 0); },
       "linux-openrc"},
      {"inittab that starts openrc",
       [&](ServiceHost& h) {
         file(h, "etc/inittab", "id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n");
       },
       "linux-openrc"},
      {"rcS from inittab, no service tool",
       [&](ServiceHost& h) {
         file(h, "etc/init.d/rcS", "");
         file(h, "etc/inittab", "::sysinit:/etc/init.d/rcS\n");
       },
       "linux-rcs"},
      {"rcS from inittab, but a service tool",
       [&](ServiceHost& h) {
         file(h, "etc/init.d/rcS", "");
         file(h, "etc/inittab", "::sysinit:/etc/init.d/rcS\n");
         h.answer("service", "", 0);
       },
       "unix-systemv"},
      {"rcS script not named in inittab",
       [&](ServiceHost& h) {
         file(h, "etc/init.d/rcS", "");
         // The script is named here, but under respawn and not sysinit, so it does not count as
         // the system's start script.
         file(h, "etc/inittab", "::respawn:/etc/init.d/rcS\n");
       },
       "unix-systemv"},
      {"procd", [&](ServiceHost& h) { h.answer("procd", "", 0); }, "linux-procd"},
      {"openrc comes before procd",
       [&](ServiceHost& h) {
         h.answer("procd", "", 0);
         h.answer("openrc-init", "", 0);
       },
       "linux-openrc"},
  };
  for (const auto& c : cases) {
    // Both trees are cleared, because a tool or file left by the case before could be detected in
    // this one.
    fs::remove_all(root_);
    fs::remove_all(bin_);
    fs::create_directories(root_);
    fs::create_directories(bin_);
    c.layout(*this);
    ChooseSystem();
    ASSERT_NE(ChosenSystem(), nullptr) << c.name;
    EXPECT_EQ(ChosenSystem()->String(), c.want) << c.name;
    auto s = New(program_, zeltaDefinition("/zelta/vantor"));
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ((*s)->Platform(), c.want) << c.name;
  }
}

TEST_F(ServiceHost, NewAndControlRefuseWhatTheyCannotDo) {
  // Nothing is laid out, so the fallback, unix-systemv, is chosen for the whole test.
  ChooseSystem();
  Config nameless = zeltaDefinition("/zelta/vantor");
  nameless.Name.clear();
  auto bad = New(program_, nameless);
  ASSERT_FALSE(bad.ok());
  // The name is checked in New, before there is a service at all.
  EXPECT_EQ(bad.err(), "Config.Name field is required.");

  auto s = make();
  EXPECT_EQ(s->String(), "Zelta Service");
  // An unknown action gets its own message, without the "Failed to ..." prefix that Control puts
  // before errors from known actions.
  zelta::Status st = Control(*s, "reload");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err(), "Unknown action reload");

  // sysv here: "service" is not on the search path.
  st = Control(*s, "start");
  ASSERT_FALSE(st.ok());
  // The message is built in layers: Control adds the action and the service's String(), and the
  // rest comes from the attempt to run the tool.
  EXPECT_EQ(st.err(),
            "Failed to start Zelta Service: \"service\" failed: exec: \"service\": executable file "
            "not found in $PATH");

  Config plain = zeltaDefinition("/zelta/vantor");
  plain.DisplayName.clear();
  // With no display name, String() falls back to the plain name.
  EXPECT_EQ(make(plain)->String(), "zelta");
}

// ---- running a tool --------------------------------------------------------------

TEST_F(ServiceHost, RunCommandGivesItsFourKindsOfResult) {
  // Writes to both output streams and exits with its first argument, so one tool serves for
  // success and failure. The expected output is "out\n", without the line sent to standard error.
  tool("talk", "echo out; echo err >&2; exit \"$1\"");
  CommandOutcome ok = runCommand("talk", true, {"0"});
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.output, "out\n");

  // With false as the second argument the tool still runs, but its output is not handed back.
  CommandOutcome quiet = runCommand("talk", false, {"0"});
  EXPECT_TRUE(quiet.err.ok());
  EXPECT_EQ(quiet.output, "");

  // A failing tool gives all three: its code, what it printed and an error. Status checks need the
  // text even when the code is not 0. A name given as a full path works too.
  CommandOutcome three = runCommand((bin_ / "talk").string(), true, {"3"});
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.output, "out\n");
  EXPECT_EQ(three.err.err(), "exit status 3");

  // The shell kills itself, so there is no exit code to report and -1 takes its place.
  tool("die", "kill -9 $$");
  CommandOutcome killed = runCommand("die", true, {});
  EXPECT_EQ(killed.code, -1);
  EXPECT_FALSE(killed.err.ok());

  CommandOutcome missing = runCommand("nope", true, {});
  // A tool that never started also has code 0, so the code alone does not mean success; err has to
  // be looked at as well.
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.err.err(),
            "\"nope\" failed: exec: \"nope\": executable file not found in $PATH");

  // A name with a slash is not looked up in PATH, so the failure comes from starting it and the
  // message differs from the one above.
  CommandOutcome absent = runCommand("/nonexistent/tool", true, {});
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.err.err(),
            "\"/nonexistent/tool\" failed: fork/exec /nonexistent/tool: no such file or directory");
}

// ---- systemd -------------------------------------------------------------------

class ServiceSystemd : public ServiceHost {
 protected:
  void SetUp() override {
    // The base must go first: it creates root_ and bin_, which the lines below use.
    ServiceHost::SetUp();
    // This directory makes detection choose systemd; the next one is where the unit file is
    // written.
    fs::create_directories(root_ / "run/systemd/system");
    fs::create_directories(root_ / "etc/systemd/system");
    systemctl("systemd 252 (252.38-1~deb12u1)", "", "", 0);
  }
  // A systemctl that answers --version, is-active and list-unit-files.
  void systemctl(const std::string& version, const std::string& active, const std::string& files,
                 int activeCode) {
    // is-active exits with a code of its own, while enable, disable, daemon-reload and the rest
    // match no branch and end with exit 0. Calling this helper again replaces the script, so a
    // test can change the version or the answers after SetUp.
    tool("systemctl",
         "case \"$1\" in\n"
         "  --version) echo '" +
             version +
             "' ;;\n"
             "  is-active) printf '%s\\n' '" +
             active + "'; exit " + std::to_string(activeCode) +
             " ;;\n"
             "  list-unit-files) printf '%s' '" +
             files +
             "' ;;\n"
             "esac\nexit 0");
  }
  fs::path unit() const { return root_ / "etc/systemd/system/zelta.service"; }
};

// The unit for zeltaDefinition, also used by index: 2 is the ConditionFileIsExecutable line, 9
// ExecStart and 23 TimeoutStopSec. The blank entries are the places of optional lines that are not
// set, and the single space and the trailing space are part of the expected text. A change to the
// template moves these indexes in the tests below.
const std::vector<std::string> kZeltaUnit = {
    "[Unit]",
    "Description=Zelta Admin Service",
    "ConditionFileIsExecutable=/zelta/vantor",
    " ",
    "After=network.target syslog.target ",
    "",
    "[Service]",
    "StartLimitInterval=5",
    "StartLimitBurst=10",
    "ExecStart=/zelta/vantor",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "Restart=always",
    "",
    "RestartSec=30",
    "EnvironmentFile=-/etc/sysconfig/zelta",
    "",
    "",
    "TimeoutStopSec=7s",
    "",
    "[Install]",
    "WantedBy=multi-user.target",
};

TEST_F(ServiceSystemd, InstallWritesTheUnitLineForLineAndRegistersIt) {
  auto s = make();
  ASSERT_TRUE(Control(*s, "install").ok());
  EXPECT_EQ(lines(readFile(unit())), kZeltaUnit);
  EXPECT_EQ(modeOf(unit()), 0644u);
  // The version is asked for as well, since it decides how log output is written. The unit is
  // enabled first and systemd reloaded after that.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"systemctl --version", "systemctl enable zelta.service",
                                      "systemctl daemon-reload"}));

  // An existing unit is never overwritten: a second install is refused, with the path in the
  // message.
  zelta::Status again = Control(*s, "install");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err(),
            "Failed to install Zelta Service: Init already exists: " + unit().string());
}

TEST_F(ServiceSystemd, ProgramPathIsEscapedAndArgumentsQuoted) {
  Config def = zeltaDefinition("/opt/my dir/vantor");
  // Spaces in the program path become \x20, while arguments are put in double quotes with inner
  // quotes escaped by a backslash.
  def.Arguments = {"-s", "say \"hi\""};
  ASSERT_TRUE(make(def)->Install().ok());
  auto got = lines(readFile(unit()));
  // Must stop the test on a mismatch, as the lines below index into got. Equal sizes also show
  // that the path and arguments add no lines, so 2 and 9 are still the right places.
  ASSERT_EQ(got.size(), kZeltaUnit.size());
  EXPECT_EQ(got[2], "ConditionFileIsExecutable=/opt/my\\x20dir/vantor");
  EXPECT_EQ(got[9], "ExecStart=/opt/my\\x20dir/vantor \"-s\" \"say \\\"hi\\\"\"");
}

TEST_F(ServiceSystemd, EveryOptionalLineInItsPlace) {
  Config def = zeltaDefinition("/zelta/vantor");
  // Each dependency gets a line of its own after a line with one space, so two of them give two
  // such pairs in the unit.
  def.Dependencies = {"After=network.target", "Requires=mariadb.service"};
  def.ChRoot = "/srv/jail";
  def.WorkingDirectory = "/srv/work dir";
  def.UserName = "waf";
  def.Option["ReloadSignal"] = std::string("HUP");
  def.Option["PIDFile"] = std::string("/run/zelta.pid");
  // With LogOutput on, LogDirectory takes the place of /var/log for the two files, which are named
  // after the service.
  def.Option["LogOutput"] = true;
  def.Option["LogDirectory"] = std::string("/var/log/zelta");
  def.Option["LimitNOFILE"] = 65536;
  // Replaces the default, which is "always" in kZeltaUnit.
  def.Option["Restart"] = std::string("on-failure");
  def.Option["SuccessExitStatus"] = std::string("1 2");
  def.Option["KillMode"] = std::string("process");
  def.Option["KillSignal"] = std::string("SIGINT");
  // Given as B then A, but written in the order of their names.
  def.EnvVars = {{"B", "2"}, {"A", "1"}};
  ASSERT_TRUE(make(def)->Install().ok());
  const std::vector<std::string> want = {
      "[Unit]",
      "Description=Zelta Admin Service",
      "ConditionFileIsExecutable=/zelta/vantor",
      " ",
      "After=network.target ",
      " ",
      "Requires=mariadb.service ",
      "",
      "[Service]",
      "StartLimitInterval=5",
      "StartLimitBurst=10",
      "ExecStart=/zelta/vantor",
      "RootDirectory=\"/srv/jail\"",
      "WorkingDirectory=/srv/work\\x20dir",
      "User=waf",
      "ExecReload=/bin/kill -HUP \"$MAINPID\"",
      "PIDFile=\"/run/zelta.pid\"",
      "StandardOutput=file:/var/log/zelta/zelta.out",
      "StandardError=file:/var/log/zelta/zelta.err",
      "LimitNOFILE=65536",
      "Restart=on-failure",
      "SuccessExitStatus=1 2",
      "RestartSec=30",
      "EnvironmentFile=-/etc/sysconfig/zelta",
      "KillMode=process",
      "KillSignal=SIGINT",
      "TimeoutStopSec=7s",
      "",
      "Environment=A=1",
      "Environment=B=2",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  EXPECT_EQ(lines(readFile(unit())), want);
}

TEST_F(ServiceSystemd, OutputFilesOnlyAbove235AndWrongTypedOptionsCountAsAbsent) {
  struct Case {
    const char* version;
    bool files;
  };
  // The border lies between 235 and 236. The version is compared as a number: as text "99" would
  // sort after "236" and wrongly turn the files on. An answer with no version in it counts as new
  // enough.
  const Case cases[] = {
      {"systemd 235 (235)", false},
      {"systemd 236 (236)", true},
      {"systemd 99", false},
      {"no version here", true},
  };
  for (const auto& c : cases) {
    // Install refuses to write over an existing unit, so the one from the case before has to go.
    fs::remove(unit());
    systemctl(c.version, "", "", 0);
    Config def = zeltaDefinition("/zelta/vantor");
    def.Option["LogOutput"] = true;
    ASSERT_TRUE(make(def)->Install().ok()) << c.version;
    auto got = lines(readFile(unit()));
    // The two output lines take the place of one blank entry, at index 15, so the unit grows by
    // one line and not by two.
    ASSERT_EQ(got.size(), kZeltaUnit.size() + (c.files ? 1 : 0)) << c.version;
    // The comparison with c.files works both ways: for older versions the two lines must be
    // missing.
    EXPECT_EQ(got[15] == "StandardOutput=file:/var/log/zelta.out" &&
                  got[16] == "StandardError=file:/var/log/zelta.err",
              c.files)
        << c.version;
  }

  fs::remove(unit());
  Config def = zeltaDefinition("/zelta/vantor");
  // Each option here has a type other than the expected one: text for a flag and for a number,
  // numbers for text. None raises an error; Restart falls back to "always" and the others leave
  // their lines blank.
  def.Option["LogOutput"] = std::string("true");
  def.Option["LimitNOFILE"] = std::string("1024");
  def.Option["Restart"] = 5;
  def.Option["TimeoutStopSec"] = 7;
  ASSERT_TRUE(make(def)->Install().ok());
  auto want = kZeltaUnit;
  want[23] = "";  // the wrongly typed TimeoutStopSec is not written
  EXPECT_EQ(lines(readFile(unit())), want);
}

TEST_F(ServiceSystemd, AFailedEnableLeavesTheUnitAndStopsThere) {
  // Only enable fails; the version query before it still succeeds, so Install gets as far as
  // writing the unit.
  tool("systemctl", "[ \"$1\" = enable ] && exit 1\nexit 0");
  auto s = make();
  zelta::Status st = s->Install();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err(), "exit status 1");
  // enable is the last call in the log, so no daemon-reload came after the failure.
  EXPECT_EQ(calls().back(), "systemctl enable zelta.service");
  EXPECT_TRUE(fs::exists(unit()));
  // The unit left behind blocks a second try until it is removed. Install is called directly here,
  // so the error lacks the prefix that Control would add.
  EXPECT_EQ(s->Install().err(), "Init already exists: " + unit().string());
}

// ---- the other five: files, links and tools ---------------------------------------

struct SystemCase {
  const char* system;
  std::function<void(ServiceHost&)> layout;
  const char* file;
  // A file created with 0666 under umask 027 comes out as 0640, as the unit and the upstart job
  // do. The scripts must have 0755, which creation alone cannot give, since even 0777 would become
  // 0750; their mode has to be set explicitly.
  mode_t mode;  // under umask 027
  std::vector<const char*> links;
  std::vector<std::string> install, uninstall, start, stop, restart;
  // Empty for the systems whose install succeeds, as a good status is expected to have an empty
  // error text.
  const char* installError = "";
};

TEST_F(ServiceHost, EachSystemWritesItsFileAndCallsItsTools) {
  const std::string script = (root_ / "etc/init.d/zelta").string();
  const std::vector<SystemCase> cases = {
      {"linux-systemd",
       [](ServiceHost& h) {
         fs::create_directories(h.root_ / "run/systemd/system");
         fs::create_directories(h.root_ / "etc/systemd/system");
       },
       "etc/systemd/system/zelta.service",
       0640,
       {},
       {"systemctl --version", "systemctl enable zelta.service", "systemctl daemon-reload"},
       {"systemctl disable zelta.service", "systemctl daemon-reload"},
       {"systemctl start zelta.service"},
       {"systemctl stop zelta.service"},
       {"systemctl restart zelta.service"}},
      {"linux-upstart",
       [](ServiceHost& h) {
         writeFile(h.root_ / "sbin/upstart-udev-bridge", "");
         fs::create_directories(h.root_ / "etc/init");
       },
       "etc/init/zelta.conf",
       0640,
       {},
       {"initctl --version"},
       {},
       {"initctl start zelta"},
       {"initctl stop zelta"},
       {"initctl restart zelta"}},
      {"linux-openrc",
       [](ServiceHost& h) {
         // This system has no restart call of its own: the service is stopped and then started.
         // The three below do the same, while systemd and upstart hand restart to their tool.
         h.answer("openrc-init", "", 0);
         fs::create_directories(h.root_ / "etc/init.d");
       },
       "etc/init.d/zelta",
       0755,
       {},
       {"rc-update add zelta"},
       {"rc-update delete zelta"},
       {"rc-service zelta start"},
       {"rc-service zelta stop"},
       {"rc-service zelta stop", "rc-service zelta start"}},
      {"linux-rcs",
       [](ServiceHost& h) {
         // The rcS script and the inittab line that runs it are both needed for detection. Start
         // and stop run the service's own script by its path, so the log shows "zelta" and not a
         // tool.
         writeFile(h.root_ / "etc/init.d/rcS", "");
         writeFile(h.root_ / "etc/inittab", "::sysinit:/etc/init.d/rcS\n");
         fs::create_directories(h.root_ / "etc/rc.d");
       },
       "etc/init.d/zelta",
       0755,
       {"etc/rc.d/S50zelta"},
       {},
       {},
       {"zelta start"},
       {"zelta stop"},
       {"zelta stop", "zelta start"}},
      {"linux-procd",
       [](ServiceHost& h) {
         h.answer("procd", "", 0);
         fs::create_directories(h.root_ / "etc/init.d");
       },
       "etc/init.d/zelta",
       0755,
       {},
       {},
       {"zelta disable"},
       {"zelta start"},
       {"zelta stop"},
       {"zelta stop", "zelta start"},
       // The written script runs through OpenWrt's /etc/rc.common, which this
       // host lacks: the failing "enable" shows that it was run.
       "exit status 2"},
      {"unix-systemv",
       [](ServiceHost& h) {
         h.answer("service", "", 0);
         fs::create_directories(h.root_ / "etc/init.d");
         // rc4.d and rc6.d are missing: their links are left out quietly.
         for (const char* d : {"rc0.d", "rc1.d", "rc2.d", "rc3.d", "rc5.d"})
           fs::create_directories(h.root_ / "etc" / d);
       },
       "etc/init.d/zelta",
       0755,
       {"etc/rc2.d/S50zelta", "etc/rc3.d/S50zelta", "etc/rc5.d/S50zelta", "etc/rc0.d/K02zelta",
        "etc/rc1.d/K02zelta"},
       {},
       {},
       {"service zelta start"},
       {"service zelta stop"},
       {"service zelta stop", "service zelta start"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::remove_all(bin_);
    fs::create_directories(root_);
    fs::create_directories(bin_);
    forgetCalls();
    // These tools are present for every system. They do not disturb detection: systemctl counts
    // only with systemd as process 1, and this initctl gives no upstart version.
    for (const char* t : {"systemctl", "initctl", "rc-update", "rc-service"})
      answer(t, "", 0);
    c.layout(*this);
    ::umask(027);
    // The stricter umask covers only make and Install; the test's own files are written under 022.
    auto s = make();
    ::umask(022);
    ASSERT_EQ(s->Platform(), c.system);
    const fs::path file = root_ / c.file;

    ::umask(027);
    zelta::Status st = s->Install();
    ::umask(022);
    EXPECT_EQ(st.err(), c.installError) << c.system;
    // The file is there with its mode even for procd, whose install ends in an error: the script
    // is written before it is run.
    EXPECT_EQ(modeOf(file), c.mode) << c.system;
    EXPECT_EQ(calls(), c.install) << c.system;
    for (const char* l : c.links) {
      std::error_code ec;
      // With the error code, a missing link gives an empty path and a failed comparison instead of
      // an exception. Links must point at the full path of the script under the root.
      EXPECT_EQ(fs::read_symlink(root_ / l, ec), file) << c.system << " " << l;
    }
    if (c.file == std::string("etc/init.d/zelta")) {
      // sh -n reads the script and checks its syntax without running it.
      EXPECT_EQ(std::system(("/bin/sh -n " + file.string()).c_str()), 0) << c.system;
    }
    EXPECT_EQ(s->Install().err(), "Init already exists: " + file.string()) << c.system;

    // The written script has been checked; a stand-in takes its place for the
    // operations that run it.
    if (file == script) {
      fs::remove(file);
      toolAt(file, "exit 0");
    }
    // Pointers to the lists, so that one loop can serve all three operations without copying them.
    const std::pair<const char*, const std::vector<std::string>*> ops[] = {
        {"start", &c.start}, {"stop", &c.stop}, {"restart", &c.restart}};
    for (const auto& [op, want] : ops) {
      forgetCalls();
      ASSERT_TRUE(Control(*s, op).ok()) << c.system << " " << op;
      EXPECT_EQ(calls(), *want) << c.system << " " << op;
    }

    forgetCalls();
    st = s->Uninstall();
    ASSERT_TRUE(st.ok()) << c.system << ": " << st.err();
    EXPECT_EQ(calls(), c.uninstall) << c.system;
    EXPECT_FALSE(fs::exists(file)) << c.system;
    for (const char* l : c.links) {
      // rcs takes its link away; System V leaves its links behind.
      EXPECT_EQ(fs::is_symlink(root_ / l), c.system == std::string("unix-systemv"))
          << c.system << " " << l;
    }
    // The file is gone by now, so a second uninstall has to fail and not pass quietly.
    st = s->Uninstall();
    EXPECT_FALSE(st.ok()) << c.system;
  }
}

// ---- status ----------------------------------------------------------------

struct StatusCase {
  const char* system;
  const char* output;  // of the status command
  int code;            // its exit code
  // Either the status that is expected or the exact text of the error that takes its place.
  std::variant<Status, std::string> want;
  const char* listed = "";  // systemd: what list-unit-files prints
};

TEST_F(ServiceHost, EveryStatusAnswerOfEverySystem) {
  using S = Status;
  // Text and exit code count differently by system. For systemd "activating" with code 3 still
  // means running, and "inactive" is settled by a second question: a listed unit is stopped, an
  // unlisted one is not installed. For rcs "Stopped" with code 1 is a status, while other text
  // with code 1 is an error, and unknown text with code 0 means not installed.
  const StatusCase cases[] = {
      {"linux-systemd", "active", 0, S::Running},
      {"linux-systemd", "activating", 3, S::Running},
      {"linux-systemd", "inactive", 3, S::Stopped, "zelta.service disabled enabled\n"},
      {"linux-systemd", "inactive", 3, "the service is not installed", "0 unit files listed.\n"},
      {"linux-systemd", "failed", 3, "service in failed state"},
      {"linux-systemd", "unknown", 4, "the service is not installed"},
      {"linux-upstart", "zelta start/running, process 42", 0, S::Running},
      {"linux-upstart", "zelta stop/waiting", 0, S::Stopped},
      {"linux-upstart", "initctl: Unknown job: zelta", 1, "the service is not installed"},
      {"linux-openrc", " * status: started", 0, S::Running},
      {"linux-openrc", " * status: stopped", 3, S::Stopped},
      {"linux-openrc", " * service does not exist", 2, "the service is not installed"},
      {"linux-openrc", " * status: crashed", 1, "exit status 1"},
      {"linux-openrc", "odd", 32, "unknown error: odd\n - exit status 32"},
      {"linux-rcs", "Running", 0, S::Running},
      {"linux-rcs", "Stopped", 1, S::Stopped},
      {"linux-rcs", "Usage", 1, "exit status 1"},
      {"linux-rcs", "who knows", 0, "the service is not installed"},
      {"linux-procd", "running", 0, S::Running},
      {"linux-procd", "inactive", 3, S::Stopped},
      {"linux-procd", "not found", 3, "the service is not installed"},
      {"linux-procd", "broken", 1, "exit status 1"},
      {"unix-systemv", "Running", 0, S::Running},
      {"unix-systemv", "Stopped", 1, S::Stopped},
      {"unix-systemv", "zelta: unrecognized service", 1, "exit status 1"},
      {"unix-systemv", "", 0, "the service is not installed"},
  };
  for (const auto& c : cases) {
    const std::string sys = c.system;
    const std::string what = sys + " answering " + c.output + " / " + std::to_string(c.code);
    fs::remove_all(root_);
    fs::remove_all(bin_);
    // The root is not made again here: writeFile creates the directories it needs, and the last
    // branch needs none.
    fs::create_directories(bin_);
    const std::string reply =
        "printf '%s\\n' '" + std::string(c.output) + "'\nexit " + std::to_string(c.code);
    if (sys == "linux-systemd") {
      fs::create_directories(root_ / "run/systemd/system");
      // Answers list-unit-files first, with its own text and code 0; any other command falls
      // through to the status reply.
      tool("systemctl", std::string("[ \"$1\" = list-unit-files ] && { printf '%s' '") + c.listed +
                            "'; exit 0; }\n" + reply);
    } else if (sys == "linux-upstart") {
      writeFile(root_ / "sbin/upstart-udev-bridge", "");
      tool("initctl", reply);
    } else if (sys == "linux-openrc") {
      answer("openrc-init", "", 0);
      tool("rc-service", reply);
    } else if (sys == "linux-rcs") {
      writeFile(root_ / "etc/init.d/rcS", "");
      writeFile(root_ / "etc/inittab", "::sysinit:/etc/init.d/rcS\n");
      toolAt(root_ / "etc/init.d/zelta", reply);
    } else if (sys == "linux-procd") {
      answer("procd", "", 0);
      toolAt(root_ / "etc/init.d/zelta", reply);
    } else {
      // With no other marks in the root, this leaves the System V fallback, which asks the service
      // tool.
      tool("service", reply);
    }
    auto s = make();
    ASSERT_EQ(s->Platform(), sys) << what;
    auto got = s->GetStatus();
    // An error expected but a status returned, or the other way round, stops the test here, before
    // the missing value is read.
    if (std::holds_alternative<Status>(c.want)) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.err();
      EXPECT_EQ(*got, std::get<Status>(c.want)) << what;
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.err(), std::get<std::string>(c.want)) << what;
    }
  }
}

TEST_F(ServiceHost, StatusToolsThatCannotRunAreErrors) {
  // No tools at all on the search path: every tool-based system says why.
  const std::pair<std::function<void(ServiceHost&)>, std::string> cases[] = {
      {[](ServiceHost& h) { fs::create_directories(h.root_ / "run/systemd/system"); }, "systemctl"},
      {[](ServiceHost& h) { writeFile(h.root_ / "sbin/upstart-udev-bridge", ""); }, "initctl"},
      {[](ServiceHost& h) {
         // OpenRC is recognised from its inittab line here, because openrc-init would need a tool
         // on the search path, which has to stay empty.
         writeFile(h.root_ / "etc/inittab", "::sysinit:/sbin/openrc sysinit\n");
       },
       "rc-service"},
      {[](ServiceHost&) {}, "service"},
  };
  for (const auto& [layout, tool] : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    layout(*this);
    auto got = make()->GetStatus();
    ASSERT_FALSE(got.ok()) << tool;
    // A tool that did not start has code 0, so this also shows that a missing tool is not mistaken
    // for a service that is running or not installed.
    EXPECT_EQ(got.err(), "\"" + tool + "\" failed: exec: \"" + tool +
                             "\": executable file not found in $PATH");
  }
}

// ---- the other templates -------------------------------------------------------

TEST(ServiceTemplates, UpstartKillSignalFollowsTheVersion) {
  Config def = zeltaDefinition("/zelta/vantor");
  // The last argument decides whether the job may use "kill signal INT"; it stands for the version
  // check that the next test goes through.
  auto job = lines(upstartJob(def, "/zelta/vantor", true));
  EXPECT_EQ(job[0], "# Zelta Admin Service");
  EXPECT_NE(std::find(job.begin(), job.end(), "description    \"Zelta Service\""), job.end());
  EXPECT_NE(std::find(job.begin(), job.end(), "kill signal INT"), job.end());
  // The job stops itself quietly when the program is not there or not executable.
  EXPECT_NE(std::find(job.begin(), job.end(), "    test -x \"/zelta/vantor\" || { stop; exit 0; }"),
            job.end());
  EXPECT_NE(std::find(job.begin(), job.end(), "    exec \"/zelta/vantor\""), job.end());
  auto old = lines(upstartJob(def, "/zelta/vantor", false));
  EXPECT_EQ(std::find(old.begin(), old.end(), "kill signal INT"), old.end());
}

// Adds nothing to the fixture; it gives the upstart test a suite name of its own.
class ServiceUpstart : public ServiceHost {};

TEST_F(ServiceUpstart, KillSignalOnlyAbove065) {
  // Version parts are compared from the left, so 1.12.1 is above 0.6.5 although its last part is
  // smaller. 0.6.5 itself is not enough, and an answer without a version counts as new enough.
  const std::pair<const char*, bool> cases[] = {
      {"initctl (upstart 0.6.5)", false}, {"initctl (upstart 0.6.6)", true},
      {"initctl (upstart 1.12.1)", true}, {"initctl (upstart 0.5.9)", false},
      {"something else", true},
  };
  for (const auto& [version, kill] : cases) {
    fs::remove_all(root_);
    writeFile(root_ / "sbin/upstart-udev-bridge", "");
    fs::create_directories(root_ / "etc/init");
    answer("initctl", std::string(version) + "\n", 0);
    ASSERT_TRUE(make()->Install().ok()) << version;
    auto job = lines(readFile(root_ / "etc/init/zelta.conf"));
    EXPECT_EQ(std::find(job.begin(), job.end(), "kill signal INT") != job.end(), kill) << version;
  }
}

}  // namespace
}  // namespace zelta::vantor::service

namespace zelta::vantor::service {
namespace {

TEST(ServiceTemplates, InitScriptsOfSystemVAndRcsDifferOnlyInTheirName) {
  Config def = zeltaDefinition("/zelta/vantor");
  def.EnvVars = {{"A", "1"}};
  def.Option["LogDirectory"] = std::string("/srv/log");
  const std::string sysv = initScript(def, "/zelta/vantor", false);
  const std::string rcs = initScript(def, "/zelta/vantor", true);
  for (const std::string& s : {sysv, rcs}) {
    // Parts that both scripts must hold word for word, newlines included, so each also has to
    // start or end at the right line. $name stays unexpanded, as the script fills it in when it
    // runs.
    for (const char* want :
         {"#!/bin/sh\n# chkconfig: - 99 01\n# description: Zelta Admin Service\n"
          "# processname: /zelta/vantor\n",
          "### BEGIN INIT INFO\n# Provides: /zelta/vantor\n# Required-Start:\n# Required-Stop:\n"
          "# Default-Start:     2 3 4 5\n# Default-Stop:      0 1 6\n"
          "# Short-Description: Zelta Service\n# Description: Zelta Admin Service\n"
          "### END INIT INFO\n",
          "\ncmd=\"/zelta/vantor\"\n", "\npid_file=\"/var/run/$name.pid\"\n",
          "\nstdout_log=\"/srv/log/$name.log\"\nstderr_log=\"/srv/log/$name.err\"\n"})
      EXPECT_NE(s.find(want), std::string::npos) << want;
  }
  // The System V script takes its name from the file it was started as, with links followed, so a
  // start through S50zelta still gives "zelta". The rcs script has the name written in and exports
  // no variables, although the definition has one.
  const std::string sysvName = "\nname=$(basename $(readlink -f $0))\nexport A=1\n";
  const std::string rcsName = "\nname=zelta\n";
  EXPECT_NE(sysv.find(sysvName), std::string::npos);
  EXPECT_NE(rcs.find(rcsName), std::string::npos);
  EXPECT_EQ(rcs.find("export"), std::string::npos);
  std::string same = sysv;
  // Swaps the one part that should differ, so the equality below shows that nothing else does. The
  // part was only checked with EXPECT above; if it were missing, replace would throw on the npos
  // position.
  same.replace(same.find(sysvName), sysvName.size(), rcsName);
  EXPECT_EQ(same, rcs);

  // The OpenRC script is built from the same definition but with a space in the path, which is
  // escaped as in the systemd unit. The log directory ends up in the supervisor's arguments.
  const std::string openrc = openrcScript(def, "/opt/my dir/vantor");
  EXPECT_NE(openrc.find("\ncommand=/opt/my\\x20dir/vantor\n"), std::string::npos);
  EXPECT_NE(openrc.find("supervise_daemon_args=\"--stdout /srv/log/${name}.log --stderr "
                        "/srv/log/${name}.err\"\n"),
            std::string::npos);
  // Dependencies are copied into depend() as they were given, without being turned into OpenRC's
  // own words.
  EXPECT_NE(openrc.find("depend() {\n\tAfter=network.target syslog.target\n}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zelta::vantor::service
