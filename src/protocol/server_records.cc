// What a connection writes into the record files.
#include "config/config.h"
#include "config/limits.h"
#include "protocol/event_mail.h"
#include "protocol/record_files.h"
#include "protocol/server.h"

// The leading :: selects the free function of the record files; without it the name would find
// this method itself.
std::string Server::nextLogFileName() {
    return ::nextLogFileName(Config::current()->logDir.cString(), userText(), startTime,
                             logFileCounter_);
}

void Server::logSession(char type, const std::string& result) {
    // Held in a local until the end, so that the mail address and the log directory come from the
    // same configuration.
    std::shared_ptr<const Config> config = Config::current();
    SessionRecord record;
    record.startTime = startTime;
    record.user = userText();
    record.sessionOpenedTime = session.openedTime;
    record.jobStartTime = job.jobStartTime;
    record.writeStartTime = job.writeStartTime;
    record.type = type;
    record.result = result;
    SessionNotice notice;
    // With no address configured, the notice keeps its default.
    if (config->eMailOnError) notice.eMailOnError = config->eMailOnError->cString();
    notice.clientUserName = orUnknown(identity.clientUserName);
    notice.peerAddress = orUnknown(identity.peerAddress);
    ::logSession(config->logDir.cString(), record, job.discInfo, notice);
}

// Sends mail, not a reply line; the minutes only go into the text, and no time limit is kept here.
void Server::writerReserved(int32_t writerNo, int32_t minutes) {
    eventMail::send(login, options, mailEvent::kWaiting, "Lyrserver: a writer waits for your disc",
                    "Writer " + std::to_string(writerNo) +
                        " is reserved for you: please insert your disc within " +
                        std::to_string(minutes) + " minutes.\n");
}

// Takes line_ as it stands, so it must run before readLine() fills it with the next command.
void Server::saveLineStr() const {
    ::saveLineStr(Config::current()->logDir.cString(), line_);
}
