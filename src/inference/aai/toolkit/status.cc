/*
 * Translates between results and error codes through one table, and formats error reports for the
 * log. Both tables here are constant and indexed by error code.
 */
#include "inference/aai/toolkit/status.h"

#include "base/logging.h"

namespace {

// The order must match the AAI_CODE_ values and the messages below: entry 9 is AAI_RET_ERR_LENGTH,
// which is 256.
constexpr int kResults[AAI_CODE_COUNT] = {
    AAI_RET_OK,          AAI_RET_ERR_PARA,   AAI_RET_ERR_MEMORY,  AAI_RET_ERR_NOT_SUPPORT,
    AAI_RET_ERR_FILE,    AAI_RET_ERR_UNINIT, AAI_RET_ERR_UNKNOWN, AAI_RET_ERR_EOF,
    AAI_RET_ERR_WAITING, AAI_RET_ERR_LENGTH, AAI_RET_ERR_EXISTS,  AAI_RET_ERR_NOT_FOUND,
    AAI_RET_ERR_LOCK,
};

}  // namespace

extern "C" {

const char* const aai_error_messages[AAI_CODE_COUNT] = {
    "Good! Normal return!",
    "Your input params are wrong!",
    "Allocating memory failure! ",
    "Current version can not support!",
    "Opening file errors!",
    "Data are uninitialized!",
    "Unknown error!",
    "Arriving the end of the file!",
    "Data are waiting!",
    "Data length is not enough!",
    "Data was already exits!",
    "Data not found!",
    "Faled to lock thread",
};

// Searches the table, since result values have gaps and cannot serve as indexes.
int aai_error_code_of_result(int result) {
  for (int code = 0; code < AAI_CODE_COUNT; ++code) {
    if (kResults[code] == result) return code;
  }
  return -1;
}

int aai_result_of_error_code(int code) {
  return code >= 0 && code < AAI_CODE_COUNT ? kResults[code] : -1;
}

const char* aai_result_message(int result) {
  const int code = aai_error_code_of_result(result);
  return code < 0 ? nullptr : aai_error_messages[code];
}

void aai_report_error(const char* message, const char* file, int line) {
  // Null strings are replaced because %s must not receive a null pointer.
  NEXO_LOGF(LS_ERROR, "aai", "Error occurred: %s \nError position:\nFile:%s:%d",
            message ? message : "", file ? file : "", line);
}

// A code outside the table is reported with the message for AAI_CODE_UNKNOWN.
void aai_report_error_code(int code, const char* file, int line) {
  const bool known = code >= 0 && code < AAI_CODE_COUNT;
  aai_report_error(known ? aai_error_messages[code] : aai_error_messages[AAI_CODE_UNKNOWN], file,
                   line);
}

}  // extern "C"
