// The public header stands alone in a C++ translation unit, and an
// application's handlers name its types as it does, without std::. Its codes
// leave an application's own SUCCESS alone: an enum after the header, or one
// that a check puts ahead of it, an enum or a macro.
#include "nuvra_sig.h"
#ifndef SUCCESS
#include "app_success_enum.h"
#endif

nuvra_sdk_cpp::INuvraAPI* (*const header_check_get)() = getNuvraSDKInstanceCPP;

struct HeaderCheckEvents : nuvra_sdk_cpp::ICallBack {
    void onLoginSuccess(uint32_t uid, int fd) override { (void)uid; (void)fd; }
    void onLog(const char* txt, size_t txt_size) override { (void)txt; (void)txt_size; }
};

// The codes by name, as an application compares them.
bool header_check_logged_out_by_user(int ecode) { return ecode == NUVRA_LOGOUT_E_USER; }
const NUVRA_E_CODE header_check_largest_code = NUVRA_GENERAL_E_LARGE_PARAM;

// The application's own name keeps its own meaning.
bool header_check_app_succeeded(int status) { return status == SUCCESS; }
