/*
 * Keeps one process-wide set of ports, made on first use, which a scope copies, replaces and later
 * restores.
 */
#include "app_services.h"

namespace noteweald {

TAppServices& Services() {
    static TAppServices services;
    return services;
}

TServicesScope::TServicesScope(const TAppServices& services) : saved_(Services()) {
    Services() = services;
}

TServicesScope::~TServicesScope() {
    Services() = saved_;
}

}  // namespace noteweald
