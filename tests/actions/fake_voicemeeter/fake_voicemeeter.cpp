// A stand-in for Voicemeeter's remote-control library: the five calls the program makes,
// answered from a table of values, plus calls through which a test sets the table and
// makes calls fail.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// One mutex guards all of this, because the program's calls and the test's calls may come from
// different threads. Numbers and texts are kept in separate maps, so a name set as one is not
// found as the other.
struct Table {
    std::mutex mutex;
    std::map<std::string, float> values;
    std::map<std::string, std::string> texts;
    std::int32_t login_result = 0;
    bool refuse_reads = false;
    bool refuse_writes = false;
    int logins = 0;
};

// The table is created on first use and shared by all the calls in this library.
Table& table() {
    static Table t;
    return t;
}

}  // namespace

extern "C" {

std::int32_t VBVMR_Login() {
    std::lock_guard lock(table().mutex);
    ++table().logins;
    return table().login_result;
}

std::int32_t VBVMR_IsParametersDirty() {
    return 0;
}

std::int32_t VBVMR_GetParameterFloat(const char* name, float* value) {
    std::lock_guard lock(table().mutex);
    const auto found = table().values.find(name);
    // A refused read and an unknown name give the same -3, and neither touches the caller's value.
    if (table().refuse_reads || found == table().values.end()) return -3;
    *value = found->second;
    return 0;
}

std::int32_t VBVMR_SetParameterFloat(const char* name, float value) {
    std::lock_guard lock(table().mutex);
    if (table().refuse_writes) return -3;
    table().values[name] = value;
    return 0;
}

std::int32_t VBVMR_GetParameterStringA(const char* name, char* text) {
    std::lock_guard lock(table().mutex);
    const auto found = table().texts.find(name);
    if (found == table().texts.end()) return -3;
    // strncpy fills up with zeros, so 511 bytes are written even for a short text, and the
    // caller's buffer must have room for them.
    std::strncpy(text, found->second.c_str(), 511);
    return 0;
}

// For the tests.
void fake_vm_reset(std::int32_t login_result) {
    std::lock_guard lock(table().mutex);
    table().values.clear();
    table().texts.clear();
    table().login_result = login_result;
    table().refuse_reads = false;
    table().refuse_writes = false;
}
void fake_vm_set(const char* name, float value) {
    std::lock_guard lock(table().mutex);
    table().values[name] = value;
}
void fake_vm_set_text(const char* name, const char* text) {
    std::lock_guard lock(table().mutex);
    table().texts[name] = text;
}
float fake_vm_get(const char* name) {
    std::lock_guard lock(table().mutex);
    // Indexing adds an unknown name with the value 0, so a float read of that name finds it
    // afterwards.
    return table().values[name];
}
void fake_vm_refuse(int reads, int writes) {
    std::lock_guard lock(table().mutex);
    table().refuse_reads = reads != 0;
    table().refuse_writes = writes != 0;
}
}
