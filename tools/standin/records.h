// The record service's routes under /prod/desktop/: each user (the `sub` of
// a live service token) sees and changes only their own categories and
// records; every change is saved before it is answered.
#pragma once

#include "service.h"

namespace wendrel::standin::records {

Reply list_categories(Context& context, const Incoming& in);   // GET    categories
Reply create_category(Context& context, const Incoming& in);   // POST   categories
Reply update_category(Context& context, const Incoming& in);   // PUT    categories/{id}
Reply delete_category(Context& context, const Incoming& in);   // DELETE categories/{id}
Reply create_record(Context& context, const Incoming& in);     // POST   record
Reply update_record(Context& context, const Incoming& in);     // PUT    record/{id}
Reply delete_record(Context& context, const Incoming& in);     // DELETE record/{id}
Reply history(Context& context, const Incoming& in);           // GET    record/history?year=Y&month=M
Reply work_status(Context& context, const Incoming& in);       // GET    record/status

}  // namespace wendrel::standin::records
