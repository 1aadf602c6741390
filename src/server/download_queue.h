#pragma once
// Downloads run one at a time, in the order asked, on a worker thread of
// their own, so that the request server goes on answering the other
// commands while a package is fetched and installed.
//
// The queue is bounded. At most kMaxWaitingDownloads wait behind the one
// that runs, and the parameters they keep take at most
// kMaxWaitingParameterBytes in all. A download beyond either bound is
// refused at once on the request server's thread: its client gets the one
// final line kQueueFullLine (ERROR 2.8) and its connection is closed, and
// the service goes on answering. With today's request limit (1 MiB,
// request_server.h) the count is reached first; the byte bound holds the
// memory should either limit change.
//
// A waiting download whose client has closed its connection is dropped just
// before its turn, with a journal line and without a byte fetched. A client
// that only shut down its sending side looks the same (peerHasClosed) and is
// dropped too: clients send one request and then read, never half-closing. The
// running download goes on when its client leaves: the model is installed
// all the same.
//
// At the service's stop every waiting download ends with kNeverStartedLine
// (ERROR 2.9), and the stop waits a bounded time for the running one to end
// with its own line and to remove what it wrote.

#include <cstddef>
#include <string>

#include "platform/thread.h"
#include "server/download_command.h"

constexpr size_t kMaxWaitingDownloads = 16;
constexpr size_t kMaxWaitingParameterBytes = 16 * 1024 * 1024;
// How long the stop waits for the running download's end, beyond the wait
// for a placement that the control handler makes (install_stop.h): a
// transfer ends within a second of the stop, a digest or a staging at the
// next block or entry, and then removes what it wrote.
constexpr int kStopCleanupMs = 2000;

// Runs one download to its end and returns the package it kept (see
// runDownload), or an empty text.
using DownloadRunner = std::string (*)(void* userData, const CommandContext* context,
                                       const DownloadParameters& parameters,
                                       SocketHandle connection);

struct DownloadQueueSettings {
    size_t maxWaiting = kMaxWaitingDownloads;
    size_t maxWaitingBytes = kMaxWaitingParameterBytes;
    DownloadRunner run = nullptr;  // runDownload when null
    void* userData = nullptr;
    // How the worker is started; a failure fails the download that needed it.
    bool (*startWorker)(ThreadFunction run, void* userData, int* error) = startThread;
    // True once the service stops (installStopRequested when null).
    bool (*stopRequested)() = nullptr;
};

struct DownloadQueue;

// A queue of its own, for tests; the service uses the one queueDownload
// makes. Never freed: its worker may still run while static objects go.
DownloadQueue* createDownloadQueue(const DownloadQueueSettings& settings);

// Takes the connection and queues the download behind those asked before,
// or refuses it (see above). A client whose download must wait is told at
// once with a first progress line, so that it knows the service has its
// request.
void queueDownloadOn(DownloadQueue* queue, const CommandContext* context,
                     DownloadParameters parameters, SocketOwner& connection);
// The same on the service's one queue.
void queueDownload(CommandContext* context, DownloadParameters parameters, SocketOwner& connection);

// For the stop, once installStopRequested holds: ends every waiting
// download with kNeverStartedLine, refuses every later one so, and waits at
// most `timeoutMs` for the running one to end. False when it still runs.
bool endDownloadsForStop(DownloadQueue* queue, int timeoutMs);
// The same on the service's one queue (nothing when none was made).
bool endDownloadsForStop(int timeoutMs);
