#pragma once
// The init-system service layer: picks the host's init system once, and runs
// or controls the management server as a service of it.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace zelta::vantor::service {

// The service definition.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string UserName;
  std::vector<std::string> Arguments;
  std::string Executable;
  std::vector<std::string> Dependencies;
  std::string WorkingDirectory;
  std::string ChRoot;
  std::map<std::string, std::any> Option;  // KeyValue
  std::map<std::string, std::string> EnvVars;
};

enum class Status : unsigned char { Unknown = 0, Running = 1, Stopped = 2 };

class Service;

// The program being served.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual zelta::Status Start(Service& s) = 0;
  virtual zelta::Status Stop(Service& s) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual zelta::Status Install() = 0;
  virtual std::string Platform() const = 0;
  virtual zelta::Status Restart() = 0;
  // Calls the program's Start, waits for interrupt or terminate, then gives
  // back the result of the program's Stop.
  zelta::Status Run();
  virtual zelta::Status Start() = 0;
  virtual Result<Status> GetStatus() = 0;
  virtual zelta::Status Stop() = 0;
  std::string String() const;
  virtual zelta::Status Uninstall() = 0;

 protected:
  Service(Interface& program, Config def) : program_(program), def_(std::move(def)) {}
  Interface& program_;
  Config def_;
};

// One init system of the registry.
class System {
 public:
  virtual ~System() = default;
  virtual bool Detect() const = 0;
  virtual Result<std::unique_ptr<Service>> New(Interface& program, const Config& def) const = 0;
  virtual std::string String() const = 0;
};

// Asks each system of the registry in order; the first detected one is kept.
void ChooseSystem();
// The chosen system, or nullptr.
const System* ChosenSystem();

Result<std::unique_ptr<Service>> New(Interface& program, const Config& def);

// "start", "stop", "restart", "install", "uninstall"; anything else fails
// with "Unknown action %s".
zelta::Status Control(Service& s, const std::string& action);

}  // namespace zelta::vantor::service
