#include "server/download_queue.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "install/install.h"
#include "protocol/line_text.h"
#include "transfer/url_text.h"

namespace {

// What the waiting client sees first: the progress line of nothing done yet.
constexpr char kWaitingLine[] = "DOWNLOAD: 0.000000\r\n";

struct DownloadJob {
    const CommandContext* context;
    DownloadParameters parameters;
    SocketOwner connection;
};

// Allocated once and never freed: the worker runs for the life of the
// process and may still be at work while static destructors run.
struct DownloadQueue {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::unique_ptr<DownloadJob>> jobs;
    bool running = false;  // a download is under way on the worker
    bool workerStarted = false;
};

DownloadQueue& downloadQueue() {
    static DownloadQueue* instance = new DownloadQueue;
    return *instance;
}

void downloadWorker() {
    DownloadQueue& queue = downloadQueue();
    for (;;) {
        std::unique_ptr<DownloadJob> job;
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.running = false;
            queue.queued.wait(lock, [&] { return !queue.jobs.empty(); });
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
            queue.running = true;
        }
        // The download runs to its end even when its client has gone. The
        // connection is closed first, so that the client has its whole
        // answer while the package's blocks are freed, which for a large
        // package takes a noticeable time; the next download waits for it.
        std::string keptPackage =
            runDownload(*job->context, job->parameters, job->connection.get());
        job.reset();
        removeKeptPackage(keptPackage);
    }
}

}  // namespace

void queueDownload(CommandContext* context, DownloadParameters parameters,
                   SocketOwner& connection) {
    auto job = std::make_unique<DownloadJob>();
    job->context = context;
    job->parameters = std::move(parameters);
    job->connection.reset(connection.release());

    DownloadQueue& queue = downloadQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    // A url whose name is refused gets the refusal as its first line, with
    // no progress line before it.
    std::string name = localNameFromUrl(job->parameters.url.c_str());
    bool refused = !isAcceptableLocalName(name) || hasControlByte(name);
    if ((queue.running || !queue.jobs.empty()) && !refused) {
        // A fresh connection's send buffer takes these few bytes at once.
        sendAll(job->connection.get(), kWaitingLine, static_cast<int>(sizeof kWaitingLine - 1), 0);
    }
    queue.jobs.push_back(std::move(job));
    if (!queue.workerStarted) {
        queue.workerStarted = true;
        std::thread(downloadWorker).detach();
    }
    queue.queued.notify_one();
}
