/*
 * Builds the service bundle so that its claim registry is never null: either a fresh registry or a
 * copy of the one given.
 */
#include "ekservices.h"

#include "ekdeviceclaims.h"

EkServices::EkServices() : claims(std::make_shared<const EkDeviceClaims>()) {}

EkServices::EkServices(const EkDeviceClaims &registry) : claims(std::make_shared<const EkDeviceClaims>(registry)) {}
