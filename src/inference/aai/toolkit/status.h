// Results, messages and the logged error report of the aai runtime. Every aai routine returns
// one of the AAI_RET_ results (0 for success) or, for constructors, null. A result is not the
// index of its message: results 1 to 256 are powers of two and 257, 258 follow 256 by one, so
// translate with aai_result_message(). Callable from any thread; nothing here keeps state.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The value that an operation returns for each error. The error code (the message index) is
// given beside each.
enum {
  AAI_RET_OK = 0,               // code 0
  AAI_RET_ERR_PARA = 1,         // code 1
  AAI_RET_ERR_MEMORY = 2,       // code 2
  AAI_RET_ERR_NOT_SUPPORT = 4,  // code 3
  AAI_RET_ERR_FILE = 8,         // code 4
  AAI_RET_ERR_UNINIT = 16,      // code 5
  AAI_RET_ERR_UNKNOWN = 32,     // code 6
  AAI_RET_ERR_EOF = 64,         // code 7
  AAI_RET_ERR_WAITING = 128,    // code 8
  AAI_RET_ERR_LENGTH = 256,     // code 9
  AAI_RET_ERR_EXISTS = 257,     // code 10
  AAI_RET_ERR_NOT_FOUND = 258,  // code 11
  AAI_RET_ERR_LOCK = 259,       // code 12; no routine of the toolkit returns it
};

// Error codes: the indexes of aai_error_messages.
enum {
  AAI_CODE_OK = 0,
  AAI_CODE_PARA = 1,
  AAI_CODE_MEMORY = 2,
  AAI_CODE_NOT_SUPPORT = 3,
  AAI_CODE_FILE = 4,
  AAI_CODE_UNINIT = 5,
  AAI_CODE_UNKNOWN = 6,
  AAI_CODE_EOF = 7,
  AAI_CODE_WAITING = 8,
  AAI_CODE_LENGTH = 9,
  AAI_CODE_EXISTS = 10,
  AAI_CODE_NOT_FOUND = 11,
  AAI_CODE_LOCK = 12,
  AAI_CODE_COUNT = 13,
};

// The thirteen messages, indexed by error code, exactly as printed.
extern const char* const aai_error_messages[AAI_CODE_COUNT];

// The error code of a result, or -1 for a value that is no result of the library.
int aai_error_code_of_result(int result);

// The result that operations return for an error code, or -1 for a code outside 0..12.
int aai_result_of_error_code(int code);

// The message of a result (aai_result_message(256) is "Data length is not enough!"), or null
// for a value that is no result.
const char* aai_result_message(int result);

// Logs "Error occurred: <message> \nError position:\nFile:<file>:<line>" as an error, tag "aai":
// the runtime's reports, like its other lines, go to the library's log, where the application's
// log settings decide what is shown. `file` is the reporting module's source path. This is the
// only side effect of a failure.
void aai_report_error(const char* message, const char* file, int line);

// Reports the message of an error code from the module whose path is `file`.
void aai_report_error_code(int code, const char* file, int line);

#ifdef __cplusplus
}  // extern "C"
#endif

// Reports `message` from the module whose source path is `path`, at the line of the check.
#define AAI_REPORT(message, path) aai_report_error((message), (path), __LINE__)
#define AAI_REPORT_CODE(code, path) aai_report_error_code((code), (path), __LINE__)
