# The scripts each database image is made from, in the order they run. A script may
# use only what the scripts before it created; the store procedures follow store.sql.
set(VESK_COMMON_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/common.sql)
set(VESK_STORE_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/store.sql)
