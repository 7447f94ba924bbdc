/*
 * Fills the status page by replacing markers in its text with generated sections, and swaps the
 * about page for a generated one.
 */
#include "web/status_sections.h"

#include "web/http_server.h"
#include "web/status.h"

void insertStatusSections(std::string& page) {
    String error = Status::configurationError();
    if (!error.isEmpty()) {
        // Returning here keeps the sections from being built while the configuration is broken.
        HTTPServer::replaceAll(page, kStatusMarker, error.view());
        return;
    }
    // Each section is built even if the page lacks its marker.
    HTTPServer::replaceAll(page, "<!-- CDROMs -->", Status::cdromsSection().view());
    HTTPServer::replaceAll(page, "<!-- connects -->", Status::connectsSection().view());
    HTTPServer::replaceAll(page, "<!-- sessions -->", Status::sessionsSection().view());
    HTTPServer::replaceAll(page, "<!-- store -->", Status::storeSection().view());
    HTTPServer::replaceAll(page, "<!-- statistics -->", Status::statisticsSection().view());
    HTTPServer::replaceAll(page, "<!-- writers -->", Status::writersSection().view());
    HTTPServer::replaceAll(page, "<!-- queue -->", Status::queueSection().view());
}

void insertAboutPage(std::string& page) {
    page = Status::aboutPage(*Config::current()).view();
}
