/* Store database procedures of the background services: index statistics,
   the windows that the folder clean-up and the failed-conversion scan walk,
   and the cleanups put aside while their messages were open. They use
   nothing but tables, so they come before every other procedure file: the
   saving and deleting procedures run UPDATE_STATISTICS. */

set term ^ ;

/* Recomputes the selectivity of every user index once GEN_EVENT_ID reaches
   the scheduled value, then schedules the next run at the first doubling of
   that value that is not below the current one. A scheduled value below 1
   counts as 1, so that the doubling always ends. */
create procedure UPDATE_STATISTICS
returns (IS_UPDATED T_BOOLEAN)
as
declare variable events bigint;
declare variable threshold bigint;
declare variable index_name char(63);
begin
  IS_UPDATED = 'F';
  events = gen_id(GEN_EVENT_ID, 0);
  threshold = null;
  select first 1 SCHEDULED_STATS_UPDATE from INFO into :threshold;
  if (events >= threshold) then
  begin
    for select RDB$INDEX_NAME from RDB$INDICES
        where coalesce(RDB$SYSTEM_FLAG, 0) = 0
        into :index_name
    do
      execute statement 'set statistics index "' || replace(trim(index_name), '"', '""') || '"';
    if (threshold < 1) then
      threshold = 1;
    while (threshold < events) do
      threshold = threshold * 2;
    update INFO set SCHEDULED_STATS_UPDATE = :threshold;
    IS_UPDATED = 'T';
  end
end^

create procedure SCHEDULE_POSTPONED_CLEANUPS
as
begin
  insert into SCHEDULED_CLEANUPS (ID) select ID from POSTPONED_CLEANUPS;
  delete from POSTPONED_CLEANUPS;
end^

/* Removes the rows of deleted folders that nothing hangs on any more, 1000
   object versions a call, walking down from the newest version. A window that
   reaches the store's own version ends the walk, since every object of the
   store is newer than the store; the next call starts again at the top. */
create procedure CLEANUP_FOLDERS
as
declare variable top_version T_OBJECT_VERSION_ID;
declare variable bottom_version T_OBJECT_VERSION_ID;
declare variable store_version T_OBJECT_VERSION_ID;
begin
  top_version = null;
  select first 1 SCHEDULED_CLEANUP from INFO into :top_version;
  if (top_version is null) then
    exception EX_UNEXPECTED;
  if (top_version = 0) then
    top_version = gen_id(GEN_OBJECT_VERSION, 0);
  bottom_version = maxvalue(top_version - 1000, 0);
  delete from OBJECT o
    where o.OBJECT_TYPE = 'fo' and o.IS_VISIBLE = 'F'
      and o.OBJECT_VERSION > :bottom_version and o.OBJECT_VERSION <= :top_version
      and not exists (select 1 from OBJECT c where c.PARENT_VERSION = o.OBJECT_VERSION);
  store_version = null;
  select first 1 STORE_VERSION from STORE into :store_version;
  if (bottom_version <= coalesce(store_version, 0)) then
    bottom_version = 0;
  update INFO set SCHEDULED_CLEANUP = :bottom_version;
end^

/* Marks the body conversions that failed (state 2 of property 0xAF19) for
   another try (state 1), 1000 object versions a call from the newest version
   down to the store's own version; a boundary of 0 means the scan is done. */
create procedure SCAN_FOR_FAILED_CONVERSIONS
as
declare variable top_version T_OBJECT_VERSION_ID;
declare variable bottom_version T_OBJECT_VERSION_ID;
declare variable store_version T_OBJECT_VERSION_ID;
begin
  top_version = null;
  select first 1 FAILED_CONV_BOUNDARY from INFO into :top_version;
  if (top_version is null) then
    top_version = gen_id(GEN_OBJECT_VERSION, 0);
  if (top_version > 0) then
  begin
    bottom_version = maxvalue(top_version - 1000, 0);
    update PROPERTY set NUMBER = 1
      where PROP_ID = 0xAF19 - 0x10000 and MV_INDEX = 0 and NUMBER = 2
        and OBJECT_VERSION > :bottom_version and OBJECT_VERSION <= :top_version;
    store_version = null;
    select first 1 STORE_VERSION from STORE into :store_version;
    if (bottom_version <= coalesce(store_version, 0)) then
      bottom_version = 0;
    update INFO set FAILED_CONV_BOUNDARY = :bottom_version;
  end
end^

/* A new server version: the next scan starts again from the newest version. */
create procedure CLEAR_FAILED_CONV_BOUNDARY (ACTUAL_ORB_VERSION T_STRING)
as
begin
  update INFO set FAILED_CONV_ORB_VERSION = :ACTUAL_ORB_VERSION, FAILED_CONV_BOUNDARY = null;
end^

create procedure GET_FAILED_CONV_ORB_VERSION
returns (ORB_VERSION T_STRING)
as
begin
  ORB_VERSION = null;
  select first 1 FAILED_CONV_ORB_VERSION from INFO into :ORB_VERSION;
end^

set term ; ^
