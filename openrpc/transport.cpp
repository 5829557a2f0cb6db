// OpenRPC client transport.
