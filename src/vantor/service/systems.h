#pragma once
// The services of the six init systems.

#include <memory>
#include <string>

#include "vantor/service/service.h"

namespace zelta::vantor::service {

enum class InitKind { Systemd, Upstart, OpenRC, Rcs, Procd, SystemV };

std::unique_ptr<Service> newInitService(InitKind kind, Interface& program, const Config& def,
                                        const std::string& platform);

}  // namespace zelta::vantor::service
