#pragma once
// Every numbered line the service writes, each number once: the error lines
// of a download's reply (0.x the package, 1.x its installation, 2.6 and 2.7
// its transfer, 2.8 to 2.10 its turn in the queue), which end in CR LF and
// which the client reads, and the request server's lines for the journal
// (2.1 to 2.5), which end in LF.

// A download's reply.
inline constexpr const char* kSha1MismatchLine =
    "ERROR 0.0: SHA-1 hashes don't match (expected %s; got %s)\r\n";
inline constexpr const char* kUnknownCompressionLine =
    "ERROR 0.1: Unrecognized compression type %s\r\n";
inline constexpr const char* kCouldNotOpenLine = "ERROR 1.0: Couldn't open %s for writing\r\n";
inline constexpr const char* kArchiveUnopenableLine = "ERROR 1.1: zip_open failed: %d\r\n";
inline constexpr const char* kEntryUnopenableLine = "ERROR 1.2: zip_fopen_index(%d) failed\r\n";
inline constexpr const char* kEntryRefusedLine = "ERROR 1.3: fopen(%s) failed\r\n";
inline constexpr const char* kSecondRenameFailedLine =
    "ERROR 1.4: rename failed with unexpected error code %d when trying to move %s to %s\r\n";
inline constexpr const char* kFirstRenameFailedLine =
    "ERROR 1.5: rename failed with unexpected error code %d when trying to move %s to %s\r\n";
inline constexpr const char* kEntryUnreadableLine = "ERROR 1.6: zip_fread(%s) failed\r\n";
inline constexpr const char* kEntryUnwritableLine = "ERROR 1.7: fwrite(%s) failed\r\n";
inline constexpr const char* kNoSpaceLine =
    "ERROR 1.8: not enough space to extract %s (%llu bytes needed, %llu free)\r\n";
inline constexpr const char* kUnusableDirectoryLine =
    "ERROR 1.9: Couldn't use extraction directory %s (error %d)\r\n";
inline constexpr const char* kCouldNotInitLine = "ERROR 2.6: Couldn't init curl!\r\n";
// A failed transfer's line carries libcurl's result code, which the client
// turns back into its text: the prefix is how it finds the line.
inline constexpr const char* kTransferFailedLinePrefix = "ERROR 2.7 curl_easy_perform returned ";
inline constexpr const char* kTransferFailedLineFormat =
    "ERROR 2.7 curl_easy_perform returned %d\r\n";
// A download the service does not take: the queue of those waiting is at
// one of its bounds (the count, then the bytes of their parameters).
inline constexpr const char* kQueueFullLine =
    "ERROR 2.8: Download refused: %d downloads or %d MiB of their parameters already wait\r\n";
// A download that waited and never began: the service stopped first.
inline constexpr const char* kNeverStartedLine =
    "ERROR 2.9: Download never started: the service is stopping\r\n";
// A thread the request needed could not be started; %s names its job.
inline constexpr const char* kThreadFailedLine =
    "ERROR 2.10: Couldn't start the %s thread (error %d)\r\n";

// The request server's journal lines. A set-up step that fails prints
// kSetupFailedLineFormat with its number and its step's name, and the
// service manager's status text names the number too.
inline constexpr const char* kSocketFailedNumber = "ERROR 2.1";
inline constexpr const char* kBindFailedNumber = "ERROR 2.2";
inline constexpr const char* kListenFailedNumber = "ERROR 2.3";
inline constexpr const char* kSetupFailedLineFormat = "%s: %s failed with error %d\n";
inline constexpr const char* kAcceptFailedLine = "ERROR 2.4: accept failed with error %d\n";
inline constexpr const char* kReceiveFailedLine = "ERROR 2.5: recv failed with error %d\n";
