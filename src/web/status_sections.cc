#include "web/status_sections.h"

#include "web/http_server.h"
#include "web/status.h"

void insertStatusSections(String& page) {
    HTTPServer::replaceAll(page, "<!-- sessions -->", Status::sessionsSection());
    HTTPServer::replaceAll(page, "<!-- statistics -->", Status::statisticsSection());
}

void insertAboutPage(String&) {}
