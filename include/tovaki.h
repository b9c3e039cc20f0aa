/* The native side of tovaki, for a user interface that calls it in-process (for example through
 * dart:ffi) with no engine at all. The same methods and events as the channels of the program. */
#ifndef TOVAKI_H_
#define TOVAKI_H_

#ifdef __cplusplus
/* No exception ever leaves these functions: every failure is reported as described below. */
#define TOVAKI_NOEXCEPT noexcept
extern "C" {
#else
#define TOVAKI_NOEXCEPT
#endif

/* Prepares `data_dir` (created 0700 with its parents when missing) and runs the start-up of the
 * native side on it: sub-folders, databases, service clients, download state. Returns 0 on
 * success; otherwise writes the reason to standard error and returns 1. Runs once per process:
 * later calls return the first call's result without doing anything. Call it before the others. */
int tovaki_start(const char* data_dir) TOVAKI_NOEXCEPT;

/* Runs one method with its text parameter and returns its result text, or its error message with
 * *is_error set to 1 (0 on success; is_error may be NULL). The text is malloc'd: free it with
 * tovaki_free. NULL (with *is_error 1) only when memory for the text runs out. Any thread; calls
 * run concurrently. */
char* tovaki_invoke(const char* method, const char* params, int* is_error) TOVAKI_NOEXCEPT;

/* Frees a text returned by tovaki_invoke. NULL is allowed. */
void tovaki_free(char* text) TOVAKI_NOEXCEPT;

/* Sets the function that receives every event text (a JSON object {"content":..,"function":..}),
 * replacing any earlier one; NULL stops the events. `handler` runs on the thread that sends the
 * event and must return quickly. When memory runs out the earlier handler stays. */
void tovaki_set_event_handler(void (*handler)(const char* event_text, void* user),
                              void* user) TOVAKI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TOVAKI_H_ */
