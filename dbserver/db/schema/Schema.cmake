# The scripts each database image is made from, in the order they run. A script may
# use only what the scripts before it created; the store procedures follow store.sql.
set(VESK_COMMON_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/common.sql)
set(VESK_STORE_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/store.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-0-maintenance.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-1-marks.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-2-properties.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-3-objects.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-4-saving.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-5-events.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-6-computed.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-90-folder-tree.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-91-deleting.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-92-copying-moving.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-93-message-state.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-94-synchronization.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-95-cleanup.sql)

# The oldest versions the upgrade scripts start from: a common database at tables 4,
# procedures 4 and a store database at tables 11, procedures 19.
set(VESK_COMMON_BASELINE_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/baseline/common-4-4.sql)
set(VESK_STORE_BASELINE_SCHEMA
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-0-maintenance.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-1-marks.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-2-properties.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-3-objects.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-4-saving.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-5-events.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-6-computed.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-90-folder-tree.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-91-deleting.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-92-copying-moving.sql
    ${CMAKE_CURRENT_LIST_DIR}/store-procedures-93-message-state.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-94-synchronization.sql
    ${CMAKE_CURRENT_LIST_DIR}/baseline/store-11-19-procedures-95-cleanup.sql)
