#include "panic_guard.hpp"

#include "log.hpp"

namespace panic_guard {

std::string panic_text(const std::exception_ptr& e) {
    if (!e) return "<non-string panic payload>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("<non-string panic payload>");
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void log_panic(std::string_view task, const std::exception_ptr& e) {
    logging::error("mirn_tavrin_server::panic_guard",
                   "background task tick panicked \xE2\x80\x94 loop continues, this tick discarded",
                   {{"task", std::string(task)}, {"panic_message", panic_text(e)}});
}

}  // namespace panic_guard
