#include "transfer/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/locations.h"
#include "platform/own_names.h"
#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "protocol/protocol.h"
#include "protocol/status_stream.h"
#include "transfer/answer_headers.h"
#include "transfer/curl_options.h"
#include "transfer/package_writer.h"

// A package is fetched by one or more connections, each a libcurl handle
// (a "leg") that fetches one part of it at a time, all driven by one multi
// handle on the download's own thread: the stop, the progress and the
// memory bound are then those of one loop. The first leg asks for the whole
// package; where its answer allows (a length, a strong validator, byte
// ranges, a size worth it) and the transfer is slow enough to gain, the
// first leg's part is cut short a little ahead of where it stands and the
// rest is handed out in ranges, in order, to it and the further legs as
// each finishes its part. Every leg writes at the offsets of its bytes; the
// writer hashes the contiguous prefix as it grows.
//
// Each leg's state:
//   Idle     -> Running   startRequest (its first part, or the next)
//   Running  -> Idle      settleAnswer (its part complete, given up, or unwanted)
//   Running  -> Pausing   settleAnswer (a cut: the rest of its part after a pause)
//   Pausing  -> Running   resumePausedLegs
// A range answered with 200 or another validator, or a range request that
// failed otherwise, ends every leg and starts the package over from byte 0
// on the first leg alone.

namespace {

using Clock = std::chrono::steady_clock;

// The package is written under a name of its own and keeps it until the
// installation deletes it or moves it into the model, so that a failed
// transfer or a kill never leaves a part or a package under the local name,
// and a file of that name is never destroyed. Files of this exact form are
// the service's own: the sweep at start removes those a kill left.
constexpr const char* kTemporaryPrefix = ".vornick-download-";
constexpr int kTemporaryAttempts = 16;

// A part that goes on as far as its answer does.
constexpr uint64_t kOpenEnd = UINT64_MAX;
// The loop's longest wait for a connection: a stop is seen within it.
constexpr int kLoopWaitMs = 100;
// A transfer expected to be done within this at its single stream's rate
// gains too little from more connections to pay for their set-up.
constexpr double kSplitGainMs = 1000;
// Ranges are fetched only while all connections at the first one's rate
// would stay under this: the writer's one thread writes and hashes about
// 1.4 GB/s, and ranges cost it a read-back of every byte fetched ahead of
// the hashed prefix, so on a link that fast one stream is quicker (in the
// bench, a 1 GiB package from loopback nginx came slower over four).
constexpr uint64_t kMostSplitBytesPerSecond = 1u << 30;

int connectionsOf(const DownloadLimits& limits) {
    return std::clamp(limits.connections, 1, kMaxDownloadConnections);
}

// Whether the caller's stop has been asked: never, without a query.
bool stopAsked(bool (*stopRequested)()) {
    return stopRequested != nullptr && stopRequested();
}

struct Transfer;

enum class LegState { Idle, Running, Pausing };

struct Leg {
    Transfer* transfer = nullptr;
    CurlHandle handle;
    HeaderList headers;
    std::string rangeText;
    AnswerHeaders answer;  // the headers of the answer under way
    LegState state = LegState::Idle;
    Clock::time_point resumeAt{};
    uint64_t next = 0;        // where this leg's next byte belongs in the package
    uint64_t end = kOpenEnd;  // one past the last byte of its part
    bool ranged = false;      // its request asked for a range
    bool bodyStarted = false;
    bool anyBody = false;         // the answer under way brought a byte
    bool reachedEnd = false;      // it ended its answer at `end`: the bytes after are another's
    bool unwanted = false;        // the package began anew: this answer's bytes are not part of it
    bool mismatch = false;        // the answer is not the range asked for
    int cuts = 0;                 // cuts of its part taken up
    CURLcode lastCut = CURLE_OK;  // what cut it last, while it pauses
};

// What one package's transfer knows across its legs and tries.
struct Transfer {
    const DownloadLimits* limits = nullptr;
    const char* url = nullptr;
    const char* proxy = nullptr;
    PackageWriter writer;
    FileOwner file;
    std::string path;
    CurlMultiHandle multi;
    std::vector<std::unique_ptr<Leg>> legs;
    std::string finalUrl;             // where ranges go: the url after the first answer's redirects
    std::string validator;            // the strong validator of the bytes in hand; empty: none
    uint64_t size = 0;                // the package's length; 0 while not known
    uint64_t frontier = 0;            // the first byte no leg has been given
    uint64_t received = 0;            // bytes of the package in hand
    Clock::time_point windowStart{};  // the first leg's rate is measured from here
    uint64_t windowBytes = 0;         // where the first leg stood then
    bool splittable = false;          // the first answer allows several ranges
    bool split = false;               // the rest is fetched in ranges
    bool startedOver = false;
    bool changed = false;  // a range came from another package: start over
    bool resumed = false;
    bool writeFailed = false;
    bool complete = false;
    int tries = 0;
    double highestFraction = 0.0;
    CURLcode result = CURLE_OK;
    Leg* failedLeg = nullptr;
};

bool setUrl(CURL* handle, const std::string& url, bool follow) {
    return curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L) == CURLE_OK;
}

// Sends the leg's request for [from, end): the whole package from the url
// asked for, redirects followed; or a range of it, only with If-Range and
// the strong validator, from the url the first answer came from.
bool startRequest(Transfer& transfer, Leg& leg, uint64_t from, uint64_t end) {
    CURL* handle = leg.handle.get();
    leg.next = from;
    leg.end = end;
    leg.ranged = from > 0 || end != kOpenEnd;
    leg.answer = AnswerHeaders{};
    leg.bodyStarted = leg.anyBody = leg.reachedEnd = leg.unwanted = leg.mismatch = false;
    leg.headers.reset();
    bool ok;
    if (!leg.ranged) {
        ok = setUrl(handle, transfer.url, true) &&
             curl_easy_setopt(handle, CURLOPT_RANGE, static_cast<const char*>(nullptr)) ==
                 CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)) ==
                 CURLE_OK;
    } else {
        leg.rangeText =
            std::to_string(from) + "-" + (end == kOpenEnd ? "" : std::to_string(end - 1));
        std::string condition = "If-Range: " + transfer.validator;
        leg.headers.reset(curl_slist_append(nullptr, condition.c_str()));
        ok = leg.headers && setUrl(handle, transfer.finalUrl, false) &&
             curl_easy_setopt(handle, CURLOPT_RANGE, leg.rangeText.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_HTTPHEADER, leg.headers.get()) == CURLE_OK;
    }
    ok = ok && curl_multi_add_handle(transfer.multi.get(), handle) == CURLM_OK;
    leg.state = ok ? LegState::Running : LegState::Idle;
    return ok;
}

void stopLeg(Transfer& transfer, Leg& leg) {
    if (leg.state == LegState::Running)
        curl_multi_remove_handle(transfer.multi.get(), leg.handle.get());
    leg.state = LegState::Idle;
}

// Begins the package anew, empty, under the same name: what any leg wrote
// belongs to a package that is not being fetched any more.
bool beginAnew(Transfer& transfer) {
    if (!drainPackageWriter(&transfer.writer)) return false;
    transfer.file.reset(openFile(transfer.path.c_str(), "w+b"));
    if (!transfer.file) return false;
    if (!restartPackage(&transfer.writer, transfer.file.get())) return false;
    transfer.received = transfer.frontier = transfer.size = 0;
    transfer.split = transfer.splittable = transfer.resumed = false;
    return true;
}

// The first body byte of a leg's answer: its headers are the final ones.
// A 206 for the range asked goes on where the leg stands. A 200 is the
// whole package from byte 0: the first answer, or a server that ignores
// ranges, or a package that changed since (If-Range); every other leg's
// bytes are then unwanted, and this leg goes on alone.
bool beginBody(Leg& leg) {
    Transfer& transfer = *leg.transfer;
    const AnswerHeaders& answer = leg.answer;
    leg.bodyStarted = true;
    if (leg.ranged && answer.status == 206) {
        if (answer.rangeStart != static_cast<int64_t>(leg.next)) {
            leg.mismatch = true;
            return false;
        }
        // A server that ignores If-Range may still say that it sends another file.
        const std::string& shown =
            isEntityTag(transfer.validator) ? answer.entityTag : answer.lastModified;
        bool otherSize = transfer.size > 0 && answer.rangeTotal > 0 &&
                         static_cast<uint64_t>(answer.rangeTotal) != transfer.size;
        if ((!shown.empty() && shown != transfer.validator) || otherSize) {
            transfer.changed = true;
            return false;
        }
        if (transfer.size == 0 && answer.rangeTotal > 0)
            transfer.size = static_cast<uint64_t>(answer.rangeTotal);
        transfer.resumed = true;
        return true;
    }
    if (answer.status != 200) {
        // A redirect or another status that is not an error, from a url
        // that answered a range before: not the package.
        leg.mismatch = true;
        return false;
    }
    bool first = !leg.ranged && !transfer.startedOver && transfer.tries == 1;
    if (leg.ranged) {
        for (auto& other : transfer.legs) {
            if (other.get() == &leg) continue;
            if (other->state == LegState::Running) other->unwanted = true;
            if (other->state == LegState::Pausing) other->state = LegState::Idle;
        }
        if (!beginAnew(transfer)) {
            transfer.writeFailed = true;
            return false;
        }
        leg.ranged = false;
        leg.next = 0;
        leg.end = kOpenEnd;
    }
    transfer.validator = strongValidator(answer);
    transfer.size = answer.contentLength >= 0 ? static_cast<uint64_t>(answer.contentLength) : 0;
    transfer.splittable = first && connectionsOf(*transfer.limits) > 1 &&
                          allowsSeveralRanges(answer, transfer.limits->splitMinimumBytes);
    transfer.windowStart = Clock::now();
    transfer.windowBytes = 0;
    // Ranges go where this answer came from: redirects are followed once.
    char* effective = nullptr;
    curl_easy_getinfo(leg.handle.get(), CURLINFO_EFFECTIVE_URL, &effective);
    transfer.finalUrl = effective != nullptr ? effective : transfer.url;
    return true;
}

// libcurl hands over only the final answer's body: a redirect's body and an
// error page never arrive here (but for a range request, which follows no
// redirect, and is refused in beginBody).
size_t writeBody(char* bytes, size_t size, size_t count, void* data) {
    Leg& leg = *static_cast<Leg*>(data);
    Transfer& transfer = *leg.transfer;
    size_t length = size * count;
    if (leg.unwanted) return 0;
    if (!leg.bodyStarted && !beginBody(leg)) return 0;
    size_t take = length;
    if (leg.end != kOpenEnd)
        take = static_cast<size_t>(std::min<uint64_t>(length, leg.end - leg.next));
    if (take > 0) {
        leg.anyBody = true;
        if (!appendToPackage(&transfer.writer, leg.next, bytes, take)) {
            transfer.writeFailed = true;
            return 0;
        }
        leg.next += take;
        transfer.received += take;
    }
    if (take < length) {
        leg.reachedEnd = true;
        return 0;
    }
    return length;
}

size_t readHeader(char* bytes, size_t size, size_t count, void* data) {
    Leg& leg = *static_cast<Leg*>(data);
    size_t length = size * count;
    readAnswerHeader(std::string_view(bytes, length), &leg.answer);
    return length;
}

// Progress of the package, not of one answer: every leg's bytes count, and
// across the tries of a cut transfer the count goes on from where it
// stood; a fraction once shown is never followed by a smaller one (after a
// start from byte 0 the lines wait until the package is past it again). A
// stop of the service ends the transfer here: libcurl calls this at least
// once a second for every leg.
int transferProgress(void* data, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                     curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
    Transfer& transfer = *static_cast<Leg*>(data)->transfer;
    if (stopAsked(transfer.limits->stopRequested)) return 1;
    double total = static_cast<double>(transfer.size);
    double now = static_cast<double>(transfer.received);
    double fraction = total > 0 ? now / total : 0.0;
    if (fraction < transfer.highestFraction) return 0;
    transfer.highestFraction = fraction;
    return reportProgress(nullptr, total, now, 0.0, 0.0);
}

// A new leg with every shared option set; null when libcurl cannot make one.
std::unique_ptr<Leg> makeLeg(Transfer& transfer) {
    auto leg = std::make_unique<Leg>();
    leg->transfer = &transfer;
    leg->handle.reset(curl_easy_init());
    ConnectionCallbacks callbacks{writeBody, readHeader, transferProgress, leg.get()};
    if (!leg->handle || !setConnectionOptions(leg->handle.get(), transfer.url, transfer.proxy,
                                              *transfer.limits, callbacks)) {
        return nullptr;
    }
    return leg;
}

void fail(Transfer& transfer, Leg* leg, CURLcode result) {
    transfer.result = result;
    transfer.failedLeg = leg;
}

// Gives the leg the next range nobody has, or leaves it idle.
void giveNextRange(Transfer& transfer, Leg& leg) {
    if (transfer.frontier >= transfer.size) return;
    uint64_t size =
        nextRangeSize(transfer.size - transfer.frontier, connectionsOf(*transfer.limits),
                      transfer.limits->splitMinimumBytes);
    leg.cuts = 0;
    if (!startRequest(transfer, leg, transfer.frontier, transfer.frontier + size)) {
        fail(transfer, &leg, CURLE_OUT_OF_MEMORY);
        return;
    }
    transfer.frontier += size;
}

void pauseLeg(Transfer& transfer, Leg& leg, int pauseIndex) {
    leg.state = LegState::Pausing;
    leg.resumeAt =
        Clock::now() + std::chrono::milliseconds(transfer.limits->firstRetryPauseMs << pauseIndex);
}

// Ends every leg and begins the package anew from byte 0 on the first leg
// alone, after a pause.
void startOver(Transfer& transfer, CURLcode cause) {
    for (auto& leg : transfer.legs) stopLeg(transfer, *leg);
    if (!beginAnew(transfer)) {
        fail(transfer, transfer.legs.front().get(), CURLE_WRITE_ERROR);
        return;
    }
    transfer.startedOver = true;
    ++transfer.tries;
    Leg& first = *transfer.legs.front();
    first.next = 0;
    first.end = kOpenEnd;
    first.lastCut = cause;
    pauseLeg(transfer, first, 0);
}

// A leg's answer has ended with `result`: its part is complete, or it is
// taken up again, or the transfer starts over or fails.
void settleAnswer(Transfer& transfer, Leg& leg, CURLcode result) {
    leg.state = LegState::Idle;
    if (leg.unwanted) return;
    if (stopAsked(transfer.limits->stopRequested) || result == CURLE_ABORTED_BY_CALLBACK)
        return fail(transfer, &leg, CURLE_ABORTED_BY_CALLBACK);
    if (transfer.writeFailed) return fail(transfer, &leg, CURLE_WRITE_ERROR);
    if (transfer.changed) {
        transfer.changed = false;
        if (!transfer.startedOver) return startOver(transfer, CURLE_RANGE_ERROR);
        return fail(transfer, &leg, CURLE_RANGE_ERROR);
    }
    if (leg.reachedEnd && result == CURLE_WRITE_ERROR) result = CURLE_OK;
    if (result == CURLE_OK && !leg.mismatch) {
        if (leg.end != kOpenEnd && leg.next < leg.end) {
            result = CURLE_PARTIAL_FILE;  // an answer with fewer bytes than its part
        } else if (!transfer.split) {
            transfer.complete = true;
            return;
        } else {
            giveNextRange(transfer, leg);
            return;
        }
    }
    if (leg.mismatch) result = CURLE_RANGE_ERROR;
    // A stall would only hold the client longer each time.
    if (result == CURLE_OPERATION_TIMEDOUT) return fail(transfer, &leg, result);
    bool cut = (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR) && leg.anyBody &&
               !leg.mismatch;
    if (cut) {
        if (leg.cuts + 1 >= transfer.limits->maxTries) return fail(transfer, &leg, result);
        ++leg.cuts;
        ++transfer.tries;
        leg.lastCut = result;
        pauseLeg(transfer, leg, leg.cuts - 1);
        return;
    }
    // A range request that fails otherwise (416, a range that does not
    // fit, a server gone) starts the package over once.
    if (leg.ranged && !transfer.startedOver) return startOver(transfer, result);
    fail(transfer, &leg, result);
}

// The rest of a cut leg's part, once its pause is over: asked for by range
// with the strong validator, or without one the whole package from byte 0,
// since a range of whatever the server holds now could be spliced onto
// bytes of another file.
void resumePausedLegs(Transfer& transfer) {
    Clock::time_point now = Clock::now();
    for (auto& leg : transfer.legs) {
        if (leg->state != LegState::Pausing || now < leg->resumeAt) continue;
        bool fromZero = leg->next == 0 || transfer.validator.empty();
        if (fromZero && leg->next > 0 && !beginAnew(transfer)) {
            return fail(transfer, leg.get(), CURLE_WRITE_ERROR);
        }
        bool started = fromZero ? startRequest(transfer, *leg, 0, kOpenEnd)
                                : startRequest(transfer, *leg, leg->next, leg->end);
        if (!started) return fail(transfer, leg.get(), CURLE_OUT_OF_MEMORY);
    }
}

// Where the first leg's answer allows and the transfer is slow enough to
// gain: its part ends a range ahead of it, and the further legs take the
// ranges after that.
void splitIfWorthIt(Transfer& transfer) {
    const DownloadLimits& limits = *transfer.limits;
    Leg& first = *transfer.legs.front();
    if (!transfer.splittable || transfer.split || first.state != LegState::Running ||
        !first.bodyStarted || first.next >= transfer.size) {
        return;
    }
    int connections = connectionsOf(limits);
    if (limits.splitAfterMs > 0) {
        // The first leg's rate over the last window of `splitAfterMs`: a
        // stream that slows down later is looked at again.
        Clock::time_point now = Clock::now();
        double elapsedMs =
            std::chrono::duration<double, std::milli>(now - transfer.windowStart).count();
        if (elapsedMs < static_cast<double>(limits.splitAfterMs)) return;
        double bytesPerMs = static_cast<double>(first.next - transfer.windowBytes) / elapsedMs;
        transfer.windowStart = now;
        transfer.windowBytes = first.next;
        double remainingMs = static_cast<double>(transfer.size - first.next) / bytesPerMs;
        if (remainingMs <= kSplitGainMs ||
            bytesPerMs * 1000.0 * connections > static_cast<double>(kMostSplitBytesPerSecond)) {
            return;
        }
    }
    transfer.split = true;
    first.end = first.next +
                nextRangeSize(transfer.size - first.next, connections, limits.splitMinimumBytes);
    transfer.frontier = first.end;
    for (int i = 1; i < connections && transfer.frontier < transfer.size; ++i) {
        // A leg that cannot be made leaves the others to do its share.
        std::unique_ptr<Leg> leg = makeLeg(transfer);
        if (!leg) break;
        transfer.legs.push_back(std::move(leg));
        giveNextRange(transfer, *transfer.legs.back());
    }
}

bool anyLegBusy(const Transfer& transfer) {
    return std::any_of(transfer.legs.begin(), transfer.legs.end(),
                       [](const auto& leg) { return leg->state != LegState::Idle; });
}

// How long the loop may wait: until a paused leg's time, at most kLoopWaitMs.
int loopWaitMs(const Transfer& transfer) {
    auto wait = std::chrono::milliseconds(kLoopWaitMs);
    Clock::time_point now = Clock::now();
    for (const auto& leg : transfer.legs) {
        if (leg->state != LegState::Pausing) continue;
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(leg->resumeAt - now, Clock::duration::zero())));
    }
    return static_cast<int>(wait.count());
}

// Reads the legs whose answers have ended.
void settleEndedAnswers(Transfer& transfer) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Leg* leg = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &leg);
        CURLcode result = message->data.result;
        curl_multi_remove_handle(transfer.multi.get(), message->easy_handle);
        settleAnswer(transfer, *leg, result);
        if (transfer.result != CURLE_OK) return;
    }
}

// One pass of the loop: what the connections have, what ended, what comes next.
void runOnePass(Transfer& transfer) {
    int running = 0;
    if (curl_multi_perform(transfer.multi.get(), &running) != CURLM_OK) {
        fail(transfer, transfer.legs.front().get(), CURLE_OUT_OF_MEMORY);
        return;
    }
    settleEndedAnswers(transfer);
    if (transfer.result != CURLE_OK) return;
    if (transfer.split && transfer.frontier >= transfer.size && !anyLegBusy(transfer))
        transfer.complete = true;
    if (transfer.complete) return;
    splitIfWorthIt(transfer);
    resumePausedLegs(transfer);
    if (transfer.result != CURLE_OK) return;
    curl_multi_poll(transfer.multi.get(), nullptr, 0, loopWaitMs(transfer), nullptr);
}

// A stop ends the transfer: with libcurl's result for an abort while a leg
// runs, and with what cut the transfer when all that was left was a pause.
void stopTransfer(Transfer& transfer) {
    for (auto& leg : transfer.legs) {
        if (leg->state == LegState::Running)
            return fail(transfer, leg.get(), CURLE_ABORTED_BY_CALLBACK);
    }
    for (auto& leg : transfer.legs) {
        if (leg->state == LegState::Pausing) return fail(transfer, leg.get(), leg->lastCut);
    }
    fail(transfer, transfer.legs.front().get(), CURLE_ABORTED_BY_CALLBACK);
}

// Runs the legs until the package is complete or given up; CURLE_OK when complete.
CURLcode runLegs(Transfer& transfer) {
    transfer.result = CURLE_OK;
    transfer.complete = false;
    if (!startRequest(transfer, *transfer.legs.front(), 0, kOpenEnd)) return CURLE_OUT_OF_MEMORY;
    while (!transfer.complete && transfer.result == CURLE_OK) {
        if (stopAsked(transfer.limits->stopRequested)) {
            stopTransfer(transfer);
            break;
        }
        runOnePass(transfer);
    }
    for (auto& leg : transfer.legs) stopLeg(transfer, *leg);
    return transfer.result;
}

// Creates a file of a new name in `directory`, exclusively (an existing
// file is never opened) and not inherited by managed processes.
FileOwner createTemporaryFile(const std::string& directory, std::string& name, std::string& path) {
    static std::mt19937 generator{std::random_device{}()};
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        char suffix[9];
        snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(generator()));
        name = std::string(kTemporaryPrefix) + suffix;
        path = directory + kPathSeparator + name;
        FileOwner file(openFile(path.c_str(), "w+bx"));
        if (file) return file;
    }
    return nullptr;
}

void removeTransferFile(Transfer& transfer) {
    transfer.file.reset();
    if (!transfer.path.empty()) removeFile(transfer.path.c_str());
    transfer.path.clear();
}

// Everything before the first request: the name, the file, the writer and
// the first leg. False with the failure's line sent.
bool prepareTransfer(Transfer& transfer, const char* directory, FetchedPackage* out) {
    if (!isAcceptableLocalName(out->localName)) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(out->localName).c_str());
        return false;
    }
    transfer.multi.reset(curl_multi_init());
    // Each leg on a connection of its own: several requests multiplexed over
    // one HTTP/2 connection would share the one stream the server or the
    // path holds back.
    if (transfer.multi &&
        curl_multi_setopt(transfer.multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK)
        transfer.multi.reset();
    std::unique_ptr<Leg> first = transfer.multi ? makeLeg(transfer) : nullptr;
    if (!first) {
        statusSink(statusTarget, kCouldNotInitLine);
        return false;
    }
    transfer.legs.push_back(std::move(first));
    transfer.file = createTemporaryFile(directory, out->fileName, transfer.path);
    if (!transfer.file) {
        out->fileName.clear();
        statusSink(statusTarget, kCouldNotOpenLine, printableText(out->localName).c_str());
        return false;
    }
    int error = 0;
    if (!startPackageWriter(&transfer.writer, transfer.file.get(), &error)) {
        removeTransferFile(transfer);
        out->fileName.clear();
        statusSink(statusTarget, kThreadFailedLine, "package writer", error);
        return false;
    }
    return true;
}

// The tries of the transfer, and the one whole fetch more that a package
// put together from several answers gets when its digest is not the one
// expected.
CURLcode runTransfer(Transfer& transfer) {
    const DownloadLimits& limits = *transfer.limits;
    transfer.tries = 1;
    CURLcode result = runLegs(transfer);
    if (result != CURLE_OK || limits.expectedSha1 == nullptr || !transfer.resumed) return result;
    char digest[41];
    if (!drainPackageWriter(&transfer.writer)) return CURLE_WRITE_ERROR;
    digestOfPrefix(&transfer.writer, digest);
    if (strcmp(digest, limits.expectedSha1) == 0) return result;
    if (!beginAnew(transfer)) return CURLE_WRITE_ERROR;
    transfer.startedOver = true;
    ++transfer.tries;
    return runLegs(transfer);
}

// Every byte in the file and hashed, then on the disk: the package is
// verified and installed only from a file that a power cut keeps.
bool finishTransfer(Transfer& transfer, CURLcode result, FetchedPackage* out) {
    out->tries = transfer.tries;
    out->resumed = transfer.resumed;
    if (result != CURLE_OK) {
        Leg* leg = transfer.failedLeg != nullptr ? transfer.failedLeg : transfer.legs.front().get();
        out->failure = describeFailure(leg->handle.get(), result,
                                       transfer.proxy != nullptr && *transfer.proxy);
    }
    transfer.legs.clear();
    transfer.multi.reset();

    uint64_t length = 0;
    bool written = finishPackageWriter(&transfer.writer, out->sha1, &length);
    uint64_t expected = transfer.size > 0 ? transfer.size : transfer.received;
    written = written && length == expected;
    if (written && result == CURLE_OK) written = flushToDisk(transfer.file.get()).ok();
    FILE* raw = transfer.file.release();
    bool closed = raw != nullptr && std::fclose(raw) == 0;
    if (result == CURLE_OK && !(written && closed)) {
        result = CURLE_WRITE_ERROR;
        out->failure = curl_easy_strerror(result);
    }
    if (result != CURLE_OK) {
        removeTransferFile(transfer);
        out->fileName.clear();
        out->sha1[0] = '\0';
        statusSink(statusTarget, kTransferFailedLineFormat, static_cast<int>(result));
        return false;
    }
    out->path = transfer.path;
    return true;
}

}  // namespace

bool isTransferName(std::string_view name) {
    return hasServiceForm(name, kTemporaryPrefix);
}

bool fetchPackage(const DownloadLimits& limits, const char* directory, const char* url,
                  const char* proxy, FetchedPackage* out) {
    *out = FetchedPackage{};
    out->localName = localNameFromUrl(url);
    auto transfer = std::make_unique<Transfer>();
    transfer->limits = &limits;
    transfer->url = url;
    transfer->proxy = proxy;
    if (!prepareTransfer(*transfer, directory, out)) return false;
    CURLcode result = runTransfer(*transfer);
    return finishTransfer(*transfer, result, out);
}
