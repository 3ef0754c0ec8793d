// Version of the library, kept in the library so that an application can ask
// which build it runs against.
namespace tessel {
const char* LibraryVersion() noexcept { return "0.1.0"; }
}  // namespace tessel
