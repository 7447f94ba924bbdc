#include "web/status_sections.h"

void insertStatusSections(String&) {}

void insertAboutPage(String&) {}
