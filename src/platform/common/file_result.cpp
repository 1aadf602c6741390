/*
 * Turns C runtime error numbers into FileResult values: errnoOfCall gets the number from a call's
 * return value, and fileResultOf sorts it into a FileError while keeping the number itself.
 */
#include "platform/common/file_result.h"

#include <cerrno>

FileResult fileResultOf(int number) {
    FileResult result;
    result.number = number;
    switch (number) {
        case 0:
            result.error = FileError::None;
            break;
        case ENOENT:
            result.error = FileError::NotFound;
            break;
        case EEXIST:
            result.error = FileError::Exists;
            break;
        case EXDEV:
            result.error = FileError::CrossDevice;
            break;
        default:
            result.error = FileError::Other;
            break;
    }
    return result;
}

int errnoOfCall(int callResult) {
    // errno is read only after a failure, because a successful call may leave an old value in it.
    return callResult == 0 ? 0 : errno;
}
