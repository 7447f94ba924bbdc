// The dynamic parts of the status and about pages. The about page is made
// before the placeholders are filled; the status sections, which hold client
// texts, go in after them and before the translation.
#pragma once

#include <string>

#include "foundation/string.h"

// The markers of the status page: "<!-- status -->" takes the configuration
// error text.
inline constexpr const char* kStatusMarker = "<!-- status -->";

// Fills the status page: the configuration error text at kStatusMarker while
// the configuration is broken (which retries it, see
// Status::configurationError), otherwise the six sections at their markers.
void insertStatusSections(std::string& page);

// Replaces the whole text of the about page by the generated about page.
void insertAboutPage(std::string& page);
