#pragma once
// libcurl's own text for a transfer result code that the service reports.

// The text for `code`, for example "Couldn't connect to server" for 7. Never
// nullptr; libcurl answers "Unknown error" for a code it does not know.
const char* curlResultText(int code);
