/* An application's own SUCCESS, a macro. */
#define SUCCESS 0
