#include "server/download_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "install/install.h"
#include "install/install_stop.h"
#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "transfer/url_text.h"

namespace {

// What the waiting client sees first: the progress line of nothing done yet.
constexpr char kWaitingLine[] = "DOWNLOAD: 0.000000\r\n";

struct DownloadJob {
    const CommandContext* context;
    DownloadParameters parameters;
    SocketOwner connection;
    size_t bytes = 0;  // what its parameters keep, counted against the bound
};

size_t parameterBytes(const DownloadParameters& parameters) {
    return parameters.url.size() + parameters.compression.size() + parameters.sha1.size() +
           (parameters.proxy ? parameters.proxy->size() : 0);
}

std::string defaultRun(void* /*userData*/, const CommandContext* context,
                       const DownloadParameters& parameters, SocketHandle connection) {
    return runDownload(*context, parameters, connection);
}

// The one final line of a download that never ran, and its journal line.
void endUnstarted(DownloadJob& job, const std::string& line) {
    sendAll(job.connection.get(), line.data(), static_cast<int>(line.size()), 0);
    job.connection.reset();
    journalDownload(job.parameters, line.substr(0, line.size() - 2));
}

}  // namespace

// The worker takes jobs from the front; the request server's thread adds
// them at the back; the stop takes what still waits. All under `mutex`.
struct DownloadQueue {
    DownloadQueueSettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<DownloadJob>> jobs;
    size_t waitingBytes = 0;
    bool running = false;  // a download is under way on the worker
    bool workerStarted = false;
    std::atomic<bool> stopping{false};

    bool stopAsked() const {
        return stopping || (settings.stopRequested != nullptr ? settings.stopRequested()
                                                              : installStopRequested());
    }
};

namespace {

// The next job to run, or null once the stop came; `queue.running` says
// whether one was taken. Waiting jobs whose client has gone are dropped
// here, just before their turn, so their url is never fetched.
std::unique_ptr<DownloadJob> nextJob(DownloadQueue& queue) {
    for (;;) {
        std::unique_ptr<DownloadJob> job;
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.running = false;
            queue.changed.notify_all();
            queue.changed.wait(lock, [&] { return !queue.jobs.empty(); });
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
            queue.waitingBytes -= job->bytes;
            queue.running = true;
        }
        if (queue.stopAsked()) {
            endUnstarted(*job, kNeverStartedLine);
            continue;
        }
        if (peerHasClosed(job->connection.get())) {
            job->connection.reset();
            journalDownload(job->parameters, "not started: its client closed the connection");
            continue;
        }
        return job;
    }
}

void downloadWorker(void* userData) {
    auto& queue = *static_cast<DownloadQueue*>(userData);
    const DownloadRunner run = queue.settings.run != nullptr ? queue.settings.run : defaultRun;
    for (;;) {
        std::unique_ptr<DownloadJob> job = nextJob(queue);
        // The download runs to its end even when its client has gone. The
        // connection is closed first, so that the client has its whole
        // answer while the package's blocks are freed, which for a large
        // package takes a noticeable time; the next download waits for it.
        std::string keptPackage =
            run(queue.settings.userData, job->context, job->parameters, job->connection.get());
        job.reset();
        removeKeptPackage(keptPackage);
    }
}

std::string queueFullLine(const DownloadQueueSettings& settings) {
    char line[160];
    std::snprintf(line, sizeof line, kQueueFullLine, static_cast<int>(settings.maxWaiting),
                  static_cast<int>(settings.maxWaitingBytes / (1024 * 1024)));
    return line;
}

DownloadQueue* serviceQueue = nullptr;
std::mutex serviceQueueMutex;

}  // namespace

DownloadQueue* createDownloadQueue(const DownloadQueueSettings& settings) {
    auto* queue = new DownloadQueue;
    queue->settings = settings;
    return queue;
}

void queueDownloadOn(DownloadQueue* queue, const CommandContext* context,
                     DownloadParameters parameters, SocketOwner& connection) {
    auto job = std::make_unique<DownloadJob>();
    job->context = context;
    job->bytes = parameterBytes(parameters);
    job->parameters = std::move(parameters);
    job->connection.reset(connection.release());

    std::unique_lock<std::mutex> lock(queue->mutex);
    if (queue->stopAsked()) {
        lock.unlock();
        endUnstarted(*job, kNeverStartedLine);
        return;
    }
    const bool mustWait = queue->running || !queue->jobs.empty();
    if (mustWait && (queue->jobs.size() >= queue->settings.maxWaiting ||
                     queue->waitingBytes + job->bytes > queue->settings.maxWaitingBytes)) {
        lock.unlock();
        endUnstarted(*job, queueFullLine(queue->settings));
        return;
    }
    if (!queue->workerStarted) {
        int error = 0;
        if (!queue->settings.startWorker(downloadWorker, queue, &error)) {
            lock.unlock();
            char line[120];
            std::snprintf(line, sizeof line, kThreadFailedLine, "download", error);
            endUnstarted(*job, line);
            return;
        }
        queue->workerStarted = true;
    }
    // A url whose name is refused gets the refusal as its first line, with
    // no progress line before it.
    std::string name = localNameFromUrl(job->parameters.url.c_str());
    bool refused = !isAcceptableLocalName(name) || hasControlByte(name);
    if (mustWait && !refused) {
        // A fresh connection's send buffer takes these few bytes at once.
        sendAll(job->connection.get(), kWaitingLine, static_cast<int>(sizeof kWaitingLine - 1), 0);
    }
    queue->waitingBytes += job->bytes;
    queue->jobs.push_back(std::move(job));
    queue->changed.notify_all();
}

void queueDownload(CommandContext* context, DownloadParameters parameters,
                   SocketOwner& connection) {
    DownloadQueue* queue;
    {
        std::lock_guard<std::mutex> lock(serviceQueueMutex);
        if (serviceQueue == nullptr) serviceQueue = createDownloadQueue(DownloadQueueSettings{});
        queue = serviceQueue;
    }
    queueDownloadOn(queue, context, std::move(parameters), connection);
}

bool endDownloadsForStop(DownloadQueue* queue, int timeoutMs) {
    std::deque<std::unique_ptr<DownloadJob>> waiting;
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->stopping = true;
    waiting.swap(queue->jobs);
    queue->waitingBytes = 0;
    lock.unlock();
    for (auto& job : waiting) endUnstarted(*job, kNeverStartedLine);
    lock.lock();
    return queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return !queue->running && queue->jobs.empty(); });
}

bool endDownloadsForStop(int timeoutMs) {
    DownloadQueue* queue;
    {
        std::lock_guard<std::mutex> lock(serviceQueueMutex);
        queue = serviceQueue;
    }
    return queue == nullptr || endDownloadsForStop(queue, timeoutMs);
}
