// Text that comes from clients, made safe for a web page.
#pragma once

#include "foundation/string.h"

// Returns text with "&", "<", ">", "\"" and "'" written as character
// references, so that it shows as it is inside an element or a quoted
// attribute value. Used for everything a client chose (user and client names,
// addresses, session names, the Host header) before it goes into a page.
String htmlEscape(const String& text);
