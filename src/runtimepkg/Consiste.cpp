/*
 * Turns a server's JSON reply into a dataset, or into an exception saying why it is not one. Parse
 * sorts out error replies first, then checks the field list, then each row against it.
 * CheckResultServ alone decides whether the caller sees that exception or an empty dataset.
 */
#include "runtimepkg/Consiste.h"

#include <stdexcept>

namespace Consiste {
namespace {

// Never returns, so code after a failed check can rely on what was tested.
[[noreturn]] void Bad(const std::string& why) {
    throw std::runtime_error("The server's reply is not a dataset packet: " + why);
}

runtimepkg::DataSet Parse(const runtimepkg::Variant& reply, int minimumRecords) {
    if (reply.is_string()) {
        const std::string text = reply.get<std::string>();
        // Seven characters are skipped, the prefix and the one after it: EXCEPT:Busy raises Busy,
        // EXCEPT alone an empty message.
        if (text.rfind("EXCEPT", 0) == 0) throw std::runtime_error(text.size() > 7 ? text.substr(7) : std::string());
        Bad("a text");
    }
    if (!reply.is_object()) Bad(std::string("a value of type ") + reply.type_name());
    if (auto e = reply.find("error"); e != reply.end()) {
        if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
            throw std::runtime_error((*e)["message"].get<std::string>());
        Bad("an error without a message");
    }
    auto f = reply.find("fields");
    auto r = reply.find("rows");
    if (f == reply.end() || !f->is_array()) Bad("no list of fields");
    if (r == reply.end() || !r->is_array()) Bad("no list of rows");
    runtimepkg::DataSet ds;
    for (const auto& name : *f) {
        if (!name.is_string() || name.get<std::string>().empty()) Bad("a field name that is not a text");
        // FieldIndex ignores letter case, so Id and ID clash here; a lookup by name would reach
        // only the first.
        if (ds.FieldIndex(name.get<std::string>()) >= 0) Bad("the field " + name.get<std::string>() + " twice");
        ds.fields.push_back(name.get<std::string>());
    }
    for (const auto& row : *r) {
        // Equal lengths let FieldByName index a row by field position without a check of its own.
        if (!row.is_array() || row.size() != ds.fields.size())
            Bad("row " + std::to_string(ds.rows.size() + 1) + " does not have one value per field");
        std::vector<std::string> values;
        // After this a null and an empty text look the same.
        for (const auto& v : row) {
            if (v.is_string())
                values.push_back(v.get<std::string>());
            else if (v.is_null())
                values.emplace_back();
            else if (v.is_number() || v.is_boolean())
                values.push_back(v.dump());
            else
                Bad("a value that is not a text in row " + std::to_string(ds.rows.size() + 1));
        }
        ds.rows.push_back(std::move(values));
    }
    if (ds.RecordCount() < minimumRecords)
        Bad(std::to_string(ds.RecordCount()) + " records, at least " + std::to_string(minimumRecords) + " expected");
    return ds;
}

}  // namespace

bool EmptyString(const std::string& s) { return s.empty(); }

std::string Replicate(const std::string& s, int n) {
    std::string out;
    // A zero or negative n gives an empty text.
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

runtimepkg::DataSet CheckResultServ(const runtimepkg::Variant& reply, bool raiseOnError, int minimumRecords) {
    try {
        return Parse(reply, minimumRecords);
    } catch (const std::exception&) {
        // Without the rethrow the reason is lost: a server error looks like a reply with no rows.
        if (raiseOnError) throw;
        return {};
    }
}

}  // namespace Consiste
