// Carries the shared precompiled header for the targets that include Asio.
