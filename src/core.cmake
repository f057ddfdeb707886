# Application core: the per-user secret protection of the stored session token.
target_link_libraries(quillamar_core PUBLIC quillamar_secret_store)
