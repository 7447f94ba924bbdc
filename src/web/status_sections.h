// The dynamic parts of the status and about pages, filled into the page
// templates before their placeholders and translation.
#pragma once

#include "foundation/string.h"

// The markers of the status page: "<!-- status -->" takes the configuration
// error text; the others take the section of the same name.
inline constexpr const char* kStatusMarker = "<!-- status -->";
inline constexpr const char* kSectionMarkers[] = {
    "<!-- CDROMs -->", "<!-- connects -->",   "<!-- sessions -->",
    "<!-- store -->",  "<!-- statistics -->", "<!-- writers -->",
};

// Fills the status page: the configuration error text at kStatusMarker while
// the configuration is broken, otherwise the six sections at their markers.
// Until the status model provides them, the markers stay as they are: they
// are HTML comments, so the page shows its tables with their header rows
// only.
void insertStatusSections(String& page);

// Replaces the whole text of the about page by the generated about page.
// Until the status model provides it, the template's own text is kept.
void insertAboutPage(String& page);
