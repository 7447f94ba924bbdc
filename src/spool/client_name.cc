#include "spool/client_name.h"

#include "foundation/exception.h"

namespace {

// Calls f for every component of name, empty ones included; stops when f
// returns false.
template <typename F>
void forEachComponent(std::string_view name, F f) {
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        if (!f(name.substr(start, slash - start))) return;
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

}  // namespace

bool hasParentComponent(std::string_view name) {
    // The text "../" anywhere ("a../b" too) is refused as it always was; any
    // ".." component ("..", "a/..") is refused as well.
    if (name.find("../") != std::string_view::npos) return true;
    bool found = false;
    forEachComponent(name, [&](std::string_view component) {
        found = component == "..";
        return !found;
    });
    return found;
}

void checkClientName(std::string_view name) {
    if (hasParentComponent(name)) throw Exception("filename contains ../");
}

std::optional<std::vector<std::string>> nameComponents(std::string_view name) {
    if (hasParentComponent(name)) return std::nullopt;
    std::vector<std::string> components;
    forEachComponent(name, [&](std::string_view component) {
        if (!component.empty() && component != ".") components.emplace_back(component);
        return true;
    });
    return components;
}

std::string pathInside(std::string_view root, std::string_view name) {
    std::optional<std::vector<std::string>> components = nameComponents(name);
    if (!components) throw Exception("filename contains ../");
    std::string path(root);
    for (const std::string& component : *components) {
        path += '/';
        path += component;
    }
    return path;
}
