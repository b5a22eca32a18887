/* An application's own SUCCESS, an enumerator, as C and C++ programs often
 * have it. */
#ifndef APP_SUCCESS_ENUM_H
#define APP_SUCCESS_ENUM_H
enum { SUCCESS, FAILURE };
#endif
