// The one entry from SQL into the Qiv decision functions; the arguments arrive prepared.
#include "qiv/sql_bridge.h"
#include "sql/executor/function_call.h"

namespace quorvel {

Result<Value> call_qiv_function(std::string_view name, const QivArguments& args) {
    if (name == "QIV_SCORE") return qiv::qiv_score_sql(args.subject, args.second);
    if (name == "QIV_VERIFY") return qiv::qiv_verify_sql(args.subject, args.second);
    if (name == "QIV_ROUTE") return qiv::qiv_route_sql(args.subject, args.second);
    if (name == "QIV_CLASSIFY") return qiv::qiv_classify_sql(args.subject, args.second);
    if (name == "QIV_VERIFY_GROUNDED")
        return qiv::qiv_verify_grounded_sql(args.subject, args.second, args.corpus, args.k);
    if (name == "QIV_CLASSIFY_GROUNDED")
        return qiv::qiv_classify_grounded_sql(args.subject, args.second, args.corpus, args.k);
    return Value::null();
}

}  // namespace quorvel
