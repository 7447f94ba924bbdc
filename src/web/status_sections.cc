#include "web/status_sections.h"

#include "web/http_server.h"
#include "web/status.h"

void insertStatusSections(String& page) {
    String error = Status::configurationError();
    if (!error.isEmpty()) {
        HTTPServer::replaceAll(page, kStatusMarker, error);
        return;
    }
    HTTPServer::replaceAll(page, "<!-- CDROMs -->", Status::cdromsSection());
    HTTPServer::replaceAll(page, "<!-- connects -->", Status::connectsSection());
    HTTPServer::replaceAll(page, "<!-- sessions -->", Status::sessionsSection());
    HTTPServer::replaceAll(page, "<!-- store -->", Status::storeSection());
    HTTPServer::replaceAll(page, "<!-- statistics -->", Status::statisticsSection());
    HTTPServer::replaceAll(page, "<!-- writers -->", Status::writersSection());
}

void insertAboutPage(String& page) {
    page = Status::aboutPage(*Config::current());
}
