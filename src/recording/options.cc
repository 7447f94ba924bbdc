/*
 * Restores a connection's burn options to defaults that depend on its protocol and the active
 * configuration.
 */
#include "recording/options.h"

#include "config/config.h"

void Options::resetOptions() {
    const int32_t imageDefault = protocol == 1 ? 1 : 0;
    closeCD = imageDefault;
    joliet = imageDefault;
    rockRidge = imageDefault;
    blankTOC = 0;
    burnOffline = 0;
    dao = 0;
    format = 0;
    hfs = 0;
    laserOff = 0;
    medium = kMediumCD;
    verify = 0;
    writer = 0;
    copies = 1;
    speed = Config::current()->defaultSpeed;
    bootImage.reset();
    // All bits set, so allowOnly rules out no writer.
    writers = ~0u;
}
