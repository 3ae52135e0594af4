/*
 * Builds the text of the service files for systemd, upstart, OpenRC, procd and init script hosts,
 * as strings that the caller has to store. No state is kept between calls: each builder works from
 * the definition and the program's path and appends lines in the order the file needs. The
 * systemd, OpenRC and init script builders also read named options, which fall back to a default
 * when absent. Values go through cmd where double quotes are wanted and through cmdEscape where
 * blanks must not split a word; the rest are inserted as they stand.
 */
#include "vantor/service/templates.h"

#include <any>

namespace zelta::vantor::service {
namespace {

// Gives a pointer into the definition's own map, or null for a missing key, so the result must not
// outlive that entry.
const std::any* option(const Config& def, const std::string& key) {
  auto it = def.Option.find(key);
  return it == def.Option.end() ? nullptr : &it->second;
}

// The line, or an empty line where an optional line is not written, so the
// unit keeps its shape whatever is set.
std::string optional(bool write, const std::string& text) {
  // The caller builds `text` in full before the test: with no user name, "User=" is made and
  // dropped, and a bare newline is left.
  return write ? text + "\n" : "\n";
}

// The default stands in for a missing option only. One set to empty text stays empty, and log
// paths then begin at "/".
std::string logDirectory(const Config& def) {
  return optionText(def, "LogDirectory", "/var/log");
}

}  // namespace

std::string optionText(const Config& def, const std::string& key, const std::string& absent) {
  const std::any* v = option(def, key);
  if (!v) return absent;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  // A string literal put into std::any is held as const char*, which the std::string cast above
  // does not match. A null pointer reads as empty text, not as absent.
  if (const auto* s = std::any_cast<const char*>(v)) return *s ? *s : "";
  return absent;
}

bool optionFlag(const Config& def, const std::string& key, bool absent) {
  const std::any* v = option(def, key);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an option
  // stored as the int 1 yields `absent`, not true.
  if (const auto* b = v ? std::any_cast<bool>(v) : nullptr) return *b;
  return absent;
}

int64_t optionInt(const Config& def, const std::string& key, int64_t absent) {
  const std::any* v = option(def, key);
  if (!v) return absent;
  // any_cast matches the exact type, even where long and long long have the same width, so each is
  // tried in turn. An unsigned value or the text "1024" ends up as `absent`.
  if (const auto* i = std::any_cast<int>(v)) return *i;
  if (const auto* l = std::any_cast<long>(v)) return *l;
  if (const auto* ll = std::any_cast<long long>(v)) return *ll;
  return absent;
}

// Empty input still gives a pair of quotes, so an empty argument keeps its place on a command
// line. The text say "hi" becomes "say \"hi\"".
std::string cmd(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Adds no quotes of its own: /opt/my app becomes /opt/my\x20app, which systemd reads back as one
// word.
std::string cmdEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ')
      out += "\\x20";
    else
      out += c;
  }
  return out;
}

std::string systemdUnit(const Config& def, const std::string& path, bool outputFiles) {
  const std::string reloadSignal = optionText(def, "ReloadSignal", "");
  const std::string pidFile = optionText(def, "PIDFile", "");
  // -1 marks the limit as not set, because 0 is a value that may be written; the test below is
  // therefore > -1.
  const int64_t limitNoFile = optionInt(def, "LimitNOFILE", -1);
  // Unlike the other text options this one has a working default, so leaving the line out takes an
  // option set to empty text.
  const std::string restart = optionText(def, "Restart", "always");
  const std::string successExit = optionText(def, "SuccessExitStatus", "");
  const std::string killMode = optionText(def, "KillMode", "");
  const std::string killSignal = optionText(def, "KillSignal", "");
  const std::string timeoutStop = optionText(def, "TimeoutStopSec", "");
  // Both must hold: the definition asks for log files and the caller says that this systemd can
  // write them.
  const bool logOutput = optionFlag(def, "LogOutput", false) && outputFiles;
  const std::string logDir = logDirectory(def);

  std::string u = "[Unit]\n";
  u += "Description=" + def.Description + "\n";
  u += "ConditionFileIsExecutable=" + cmdEscape(path) + "\n";
  for (const auto& dep : def.Dependencies)
    u += " \n" + dep + " \n";
  u += "\n[Service]\n";
  // Allows ten starts in five seconds. Automatic restarts come 30 seconds apart through RestartSec
  // below, so they do not reach this limit by themselves.
  u += "StartLimitInterval=5\n";
  u += "StartLimitBurst=10\n";
  u += "ExecStart=" + cmdEscape(path);
  for (const auto& a : def.Arguments)
    u += " " + cmd(a);
  u += "\n";
  u += optional(!def.ChRoot.empty(), "RootDirectory=" + cmd(def.ChRoot));
  u += optional(!def.WorkingDirectory.empty(),
                "WorkingDirectory=" + cmdEscape(def.WorkingDirectory));
  u += optional(!def.UserName.empty(), "User=" + def.UserName);
  // systemd fills in $MAINPID itself when it reloads the service. With ReloadSignal set to HUP the
  // command is /bin/kill -HUP "$MAINPID".
  u += optional(!reloadSignal.empty(), "ExecReload=/bin/kill -" + reloadSignal + " \"$MAINPID\"");
  u += optional(!pidFile.empty(), "PIDFile=" + cmd(pidFile));
  // Both directives form one optional text, so they are written or left out together, and leaving
  // them out gives one blank line, not two.
  u += optional(logOutput, "StandardOutput=file:" + logDir + "/" + def.Name + ".out\n" +
                               "StandardError=file:" + logDir + "/" + def.Name + ".err");
  u += optional(limitNoFile > -1, "LimitNOFILE=" + std::to_string(limitNoFile));
  u += optional(!restart.empty(), "Restart=" + restart);
  u += optional(!successExit.empty(), "SuccessExitStatus=" + successExit);
  u += "RestartSec=30\n";
  // The leading "-" tells systemd to carry on when the file does not exist.
  u += "EnvironmentFile=-/etc/sysconfig/" + def.Name + "\n";
  u += optional(!killMode.empty(), "KillMode=" + killMode);
  u += optional(!killSignal.empty(), "KillSignal=" + killSignal);
  u += optional(!timeoutStop.empty(), "TimeoutStopSec=" + timeoutStop);
  u += "\n";
  // Environment belongs to [Service], so this loop has to stay ahead of the [Install] heading.
  for (const auto& [k, v] : def.EnvVars)
    u += "Environment=" + k + "=" + v + "\n";
  u += "[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

std::string upstartJob(const Config& def, const std::string& path, bool killSignalInt) {
  std::string exec = cmd(path);
  for (const auto& a : def.Arguments)
    exec += " " + cmd(a);
  std::string j = "# " + def.Description + "\n\n";
  j += "description    " + cmd(def.DisplayName) + "\n\n";
  // Written only on request, as an upstart that does not know the stanza could not read the job.
  if (killSignalInt) j += "kill signal INT\n";
  j += "start on filesystem or runlevel [2345]\n";
  j += "stop on runlevel [!2345]\n\n";
  j += "respawn\n";
  j += "respawn limit 10 5\n";
  j += "umask 022\n\n";
  j += "console none\n\n";
  j += "pre-start script\n";
  // If the program is missing or not executable, the job stops itself and leaves with 0, so
  // upstart does not go on to the main script.
  j += "    test -x " + cmd(path) + " || { stop; exit 0; }\n";
  j += "end script\n\n";
  // upstart runs its scripts with /bin/sh, which on Debian and Ubuntu is dash:
  // it has no "source", so the file is read with ".".
  j += "script\n";
  j += "    if [ -f \"/etc/sysconfig/" + def.Name + "\" ]; then\n";
  // While set -a is on, each variable the file assigns is exported. Without it, plain NAME=value
  // lines would stay in the shell and not reach the program.
  j += "        set -a\n";
  j += "        . /etc/sysconfig/" + def.Name + "\n";
  j += "        set +a\n";
  j += "    fi\n\n";
  // exec replaces the shell, so the process upstart watches and respawns is the program itself.
  j += "    exec " + exec + "\n";
  j += "end script\n";
  return j;
}

std::string openrcScript(const Config& def, const std::string& path) {
  const std::string logDir = logDirectory(def);
  std::string s = "#!/sbin/openrc-run\n\n";
  s += "supervisor=supervise-daemon\n";
  s += "name=" + cmd(def.DisplayName) + "\n";
  s += "description=" + cmd(def.Description) + "\n";
  s += "command=" + cmdEscape(path) + "\n";
  // This replaces the name set above: from here on it is the base name of the program file with
  // links resolved, and the log files below use it.
  s += "name=$(basename $(readlink -f $command))\n";
  // The log directory is filled in now, while ${name} is left for the shell to expand when the
  // script runs.
  s += "supervise_daemon_args=\"--stdout " + logDir + "/${name}.log --stderr " + logDir +
       "/${name}.err\"\n\n";
  s += "depend() {\n";
  for (const auto& dep : def.Dependencies)
    s += "\t" + dep + "\n";
  s += "}\n";
  return s;
}

std::string procdScript(const Config& def, const std::string& path) {
  std::string s = "#!/bin/sh /etc/rc.common\n";
  // /etc/rc.common reads this script into a shell that carries the script's
  // name, the engine's name, and the program kills every process of that
  // name as it starts and stops: the shell goes on under its own name
  // instead, so a start or stop is not killed half-way.
  s += "if [ \"$INIT_SCRIPT_REEXEC\" != 1 ]; then\n";
  // The variable marks the second pass: the first run sets it to 1, and the new shell then skips
  // this block. Without the mark the script would start itself over without end.
  s += "    INIT_SCRIPT_REEXEC=1 exec /bin/sh \"${IPKG_INSTROOT}/etc/rc.common\" \"$initscript\" "
       "\"$action\" \"$@\"\n";
  s += "fi\n";
  // Cleared so that processes started from here do not inherit the mark and skip their own restart
  // under the shell's name.
  s += "unset INIT_SCRIPT_REEXEC\n";
  s += "USE_PROCD=1\n";
  s += "# started once the network is up, stopped before it goes down\n";
  s += "START=21\n";
  s += "STOP=89\n\n";
  s += "cmd=" + cmd(path) + "\n";
  s += "name=" + cmd(def.Name) + "\n";
  s += "pid_file=\"/var/run/${name}.pid\"\n\n";
  s += "start_service() {\n";
  s += "    echo \"Starting ${name}\"\n";
  s += "    procd_open_instance\n";
  s += "    procd_set_param command \"${cmd}\"\n";
  s += "    # a program that ends within the threshold counts as crashed; after the\n";
  s += "    # retries procd gives up on it\n";
  // The shell takes the number after :- when the variable is unset or empty, so the defaults are
  // 3600, 5 and 5.
  s += "    procd_set_param respawn ${respawn_threshold:-3600} ${respawn_timeout:-5} "
       "${respawn_retry:-5}\n";
  s += "    procd_set_param stdout 1\n";
  s += "    procd_set_param stderr 1\n";
  s += "    procd_set_param pidfile \"${pid_file}\"\n";
  s += "    procd_close_instance\n";
  s += "    echo \"${name} has been started\"\n";
  s += "}\n";
  return s;
}

std::string initScript(const Config& def, const std::string& path, bool rcs) {
  const std::string logDir = logDirectory(def);
  std::string s = "#!/bin/sh\n";
  s += "# chkconfig: - 99 01\n";
  s += "# description: " + def.Description + "\n";
  s += "# processname: " + path + "\n\n";
  s += "### BEGIN INIT INFO\n";
  s += "# Provides: " + path + "\n";
  s += "# Required-Start:\n";
  s += "# Required-Stop:\n";
  s += "# Default-Start:     2 3 4 5\n";
  s += "# Default-Stop:      0 1 6\n";
  s += "# Short-Description: " + def.DisplayName + "\n";
  s += "# Description: " + def.Description + "\n";
  s += "### END INIT INFO\n\n";
  // When the program stops it kills every process named like the engine,
  // and an init script run by its path carries the service's name, which
  // may be that name: the script goes on under the shell's name instead, so
  // a stop or restart is not killed half-way.
  s += "if [ \"$INIT_SCRIPT_REEXEC\" != 1 ]; then\n";
  // "$0" is passed on as the script to run, so the second pass still sees the script's own path,
  // which the name lookup below needs.
  s += "    INIT_SCRIPT_REEXEC=1 exec /bin/sh \"$0\" \"$@\"\n";
  s += "fi\n";
  s += "unset INIT_SCRIPT_REEXEC\n\n";
  s += "cmd=" + cmd(path) + "\n\n";
  if (rcs) {
    s += "name=" + def.Name + "\n";
  } else {
    // Resolving links gives one name whichever way the script is called: through a runlevel link
    // such as S99app or by its own path, it finds the same pid file and logs.
    s += "name=$(basename $(readlink -f $0))\n";
    for (const auto& [k, v] : def.EnvVars)
      s += "export " + k + "=" + v + "\n";
  }
  s += "pid_file=\"/var/run/$name.pid\"\n";
  s += "stdout_log=\"" + logDir + "/$name.log\"\n";
  s += "stderr_log=\"" + logDir + "/$name.err\"\n\n";
  // The name must be set by now, as it selects the file; a missing file is passed over.
  s += "[ -e \"/etc/sysconfig/$name\" ] && . \"/etc/sysconfig/$name\"\n\n";
  // This part is a raw string, so each $ reaches the script untouched and is expanded when it
  // runs. It relies on cmd, name, pid_file, stdout_log and stderr_log being set above. A service
  // counts as running when the pid file exists and /proc has a readable stat for that number, so a
  // pid file left by a dead process does not block a start. do_stop checks up to ten times, a
  // second apart; if the process is still there it exits with 1 and keeps the pid file, which also
  // ends a restart before do_start.
  s += R"SH(get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && cat "/proc/$(get_pid)/stat" > /dev/null 2>&1
}

do_start() {
    if is_running; then
        echo "Already started"
    else
        echo "Starting $name"
        "$cmd" >> "$stdout_log" 2>> "$stderr_log" &
        echo $! > "$pid_file"
        if ! is_running; then
            echo "Unable to start, see $stdout_log and $stderr_log"
            exit 1
        fi
    fi
}

do_stop() {
    if is_running; then
        printf '%s' "Stopping $name.."
        kill "$(get_pid)"
        for i in 1 2 3 4 5 6 7 8 9 10; do
            if ! is_running; then
                break
            fi
            printf "."
            sleep 1
        done
        echo
        if is_running; then
            echo "Not stopped; may still be shutting down or shutdown may have failed"
            exit 1
        else
            echo "Stopped"
            rm -f "$pid_file"
        fi
    else
        echo "Not running"
    fi
}

case "$1" in
    start)
        do_start
        ;;
    stop)
        do_stop
        ;;
    restart)
        do_stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        do_start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
        ;;
esac
exit 0
)SH";
  return s;
}

}  // namespace zelta::vantor::service
