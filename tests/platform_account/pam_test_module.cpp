// A PAM module for the account check's tests. Its arguments say what it
// does:
//   auth:    password=TEXT  the answer it expects to its prompt
//            prompt=off|on|info  a password prompt, an echoed prompt, or an
//                           informational message and the password prompt
//                           in one conversation
//            switch_user=NAME  makes NAME the handle's user once it passed
//            need_nonull    refuses unless null passwords were disallowed
//            mark=PATH      creates PATH when it is called
//   account: acct=ok|expired|deny
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#define ZEM_PAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* argument(int argc, const char** argv, const char* name)
{
    size_t len = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=')
            return argv[i] + len + 1;
        if (std::strcmp(argv[i], name) == 0)
            return "";
    }
    return nullptr;
}

void freeAnswers(pam_response* answers, int count)
{
    if (!answers)
        return;
    for (int i = 0; i < count; ++i)
        std::free(answers[i].resp);
    std::free(answers);
}

}  // namespace

ZEM_PAM_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    if (const char* mark = argument(argc, argv, "mark")) {
        if (FILE* f = std::fopen(mark, "w"))
            std::fclose(f);
    }
    if (argument(argc, argv, "need_nonull") && !(flags & PAM_DISALLOW_NULL_AUTHTOK))
        return PAM_AUTH_ERR;

    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || !item)
        return PAM_SYSTEM_ERR;
    const auto* conv = static_cast<const pam_conv*>(item);

    const char* style = argument(argc, argv, "prompt");
    std::string how = style ? style : "off";
    pam_message info{PAM_TEXT_INFO, "Checking the account"};
    pam_message ask{how == "on" ? PAM_PROMPT_ECHO_ON : PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message* messages[2];
    int count = 0;
    if (how == "info")
        messages[count++] = &info;
    messages[count++] = &ask;

    pam_response* answers = nullptr;
    int rc = conv->conv(count, messages, &answers, conv->appdata_ptr);
    if (rc != PAM_SUCCESS) {
        freeAnswers(answers, count);
        return PAM_CONV_ERR;
    }
    const char* expected = argument(argc, argv, "password");
    const char* given = answers ? answers[count - 1].resp : nullptr;
    bool right = expected && given && std::strcmp(expected, given) == 0;
    freeAnswers(answers, count);
    if (!right)
        return PAM_AUTH_ERR;
    if (const char* other = argument(argc, argv, "switch_user"))
        pam_set_item(pamh, PAM_USER, other);
    return PAM_SUCCESS;
}

ZEM_PAM_EXPORT int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_SUCCESS;
}

ZEM_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t*, int, int argc, const char** argv)
{
    const char* acct = argument(argc, argv, "acct");
    std::string how = acct ? acct : "ok";
    if (how == "expired")
        return PAM_NEW_AUTHTOK_REQD;
    if (how == "deny")
        return PAM_PERM_DENIED;
    return PAM_SUCCESS;
}
