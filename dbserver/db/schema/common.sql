/* The common database of a profile: cache identity and versions, the list of
   stores and the named-property mapping shared by every store database. */

create domain T_DB_VERSION as varchar(32) character set octets;
create domain T_GUID as char(16) character set octets;
create domain T_NUMBER as bigint;
create domain T_STRING as varchar(255) character set utf8 collate unicode;
create domain T_BOOLEAN as char(1) character set ascii not null check (value in ('T', 'F'));
create domain T_PROPTAG as integer;
/* Named-property names compare as written: trailing blanks count. */
create collation UNICODE_NO_PAD for UTF8 from UNICODE no pad;
create domain T_PROPERTY_NAME as varchar(256) character set utf8 collate UNICODE_NO_PAD;
/* A name's UTF-8 bytes, by which names are keyed and found: every collation of the text
   holds some distinct names equal (canonically equivalent forms, ignorable code points),
   while two names are one only when their code units are. Octets compare as if padded
   with zero bytes, which no name holds: names end at their first U+0000. */
create domain T_PROPERTY_NAME_KEY as varchar(1024) character set octets;
create domain T_PROPERTY_ID as integer;
/* Columns of T_BOOLEAN take the not-null rule from the domain alone. */

/* One row; every row takes PROTECTION 0, so a second row breaks the unique key. */
create table COMMON_INFO (
  VERSION_OF_TABLES T_DB_VERSION default '7' not null,
  VERSION_OF_PROCEDURES T_DB_VERSION default '6' not null,
  MAPPING_SIGNATURE T_GUID not null,
  SCHEDULED_STATS_UPDATE T_NUMBER default 50 not null,
  PRESET_NAMED_PROPS_VERSION integer default 0 not null,
  PROFILE_NAME T_STRING,
  PROTECTION integer default 0 not null,
  unique (PROTECTION)
);

create table NAMED_PROPERTY (
  ID T_PROPTAG not null,
  GUID T_GUID not null,
  PROPERTY_NAME T_PROPERTY_NAME,
  PROPERTY_ID T_PROPERTY_ID,
  PROPERTY_NAME_KEY T_PROPERTY_NAME_KEY,
  constraint PK_NAMED_PROPERTY primary key (ID),
  constraint CHK1_NAMED_PROPERTY check ((property_id is null and property_name is not null)
        or (property_id is not null and property_name is null)),
  constraint UNQ1_NAMED_PROPERTY unique (PROPERTY_ID, PROPERTY_NAME_KEY, GUID)
);

create index NAMED_PROPERTY_GUID_NAME on NAMED_PROPERTY (GUID, PROPERTY_NAME_KEY);
create index NAMED_PROPERTY_GUID_ID on NAMED_PROPERTY (GUID, PROPERTY_ID);

/* A store GUID occurs once among live stores (DELETED_ORDER 0) and once more
   for every copy that is being deleted. */
create table STORES (
  STORE_GUID T_GUID not null,
  STORE_BASE integer not null,
  PROVIDER_GUID T_GUID not null,
  NAMESPACE_GUID T_GUID not null,
  STORE_OWNER T_STRING,
  TO_DELETE T_BOOLEAN default 'F',
  STORE_ORDER T_NUMBER not null unique,
  DELETED_ORDER T_NUMBER default 0,
  STORE_FLAGS integer,
  constraint PK_STORES primary key (NAMESPACE_GUID),
  constraint UNQ_STORES unique (STORE_GUID, DELETED_ORDER)
);

/* Generated named-property identifiers start at 0x8000. */
create sequence GEN_NAMED_PROPERTY_ID;
alter sequence GEN_NAMED_PROPERTY_ID restart with 32767;
create sequence GEN_CREATED_STORES;

create exception EX_TEST 'Test exception';
create exception EX_ARGUMENT 'Invalid argument';
create exception EX_UNEXPECTED 'Unexpected error';
create exception EX_NO_OBJECT 'Object not found';
create exception EX_NO_PARENT 'Parent object not found';
create exception EX_NO_PROPERTY 'Property being set is missing';
create exception EX_OBJECT_DELETED 'Object no longer exists';
create exception EX_OBJECT_EXISTS 'Attempt to create existing object';
create exception EX_OBJECT_CHANGED 'Object has changed since it was opened';
create exception EX_DB_CORRUPTED 'Database corrupted';
create exception EX_DENY 'Operation not permitted';

set term ^ ;

create trigger NAMED_PROPERTY_BI for NAMED_PROPERTY active before insert position 0
as
begin
  if (new.ID is null) then
    new.ID = gen_id(GEN_NAMED_PROPERTY_ID, 1);
end^

/* The key always holds the bytes of the name, whoever writes the row. */
create trigger NAMED_PROPERTY_BIU for NAMED_PROPERTY active before insert or update position 1
as
begin
  new.PROPERTY_NAME_KEY = cast(new.PROPERTY_NAME as varchar(1024) character set octets);
end^

create trigger STORES_BU for STORES active before update position 0
as
begin
  if (old.TO_DELETE = 'F' and new.TO_DELETE = 'T') then
    new.DELETED_ORDER = old.STORE_ORDER;
end^

create procedure GET_DATABASE_VERSION
returns (VERSION_OF_TABLES integer, VERSION_OF_PROCEDURES integer)
as
declare variable tables_text T_DB_VERSION;
declare variable procedures_text T_DB_VERSION;
begin
  select first 1 VERSION_OF_TABLES, VERSION_OF_PROCEDURES from COMMON_INFO
    into :tables_text, :procedures_text;
  if (tables_text is null or procedures_text is null) then
    exception EX_UNEXPECTED;
  VERSION_OF_TABLES = cast(tables_text as integer);
  VERSION_OF_PROCEDURES = cast(procedures_text as integer);
end^

create procedure GET_PRESET_NAMED_PROPS_VERSION
returns (NAMED_PROPS_VERSION integer)
as
begin
  NAMED_PROPS_VERSION = null;
  select first 1 PRESET_NAMED_PROPS_VERSION from COMMON_INFO into :NAMED_PROPS_VERSION;
  NAMED_PROPS_VERSION = coalesce(NAMED_PROPS_VERSION, 0);
end^

create procedure CREATE_NEW_STORE (
  STORE_ID char(16) character set octets,
  STORE_BASE integer,
  PROVIDER_ID char(16) character set octets,
  NAMESPACE_ID char(16) character set octets,
  STORE_OWNER varchar(255) character set utf8)
returns (STORE_ORDER bigint)
as
begin
  STORE_ORDER = gen_id(GEN_CREATED_STORES, 1);
  insert into STORES (STORE_GUID, NAMESPACE_GUID, PROVIDER_GUID, STORE_OWNER, STORE_ORDER, STORE_BASE)
    values (:STORE_ID, :NAMESPACE_ID, :PROVIDER_ID, :STORE_OWNER, :STORE_ORDER, :STORE_BASE);
end^

/* Recomputes the selectivity of every user index once the number of named
   properties reaches the scheduled count, then schedules the next run at the
   first doubling of that count that is not below the current number. */
create procedure UPDATE_STATISTICS
returns (IS_UPDATED char(1) character set ascii)
as
declare variable created bigint;
declare variable threshold bigint;
declare variable index_name char(63);
begin
  IS_UPDATED = 'F';
  created = gen_id(GEN_NAMED_PROPERTY_ID, 0) - 32767;
  select first 1 SCHEDULED_STATS_UPDATE from COMMON_INFO into :threshold;
  if (created >= threshold) then
  begin
    for select RDB$INDEX_NAME from RDB$INDICES
        where coalesce(RDB$SYSTEM_FLAG, 0) = 0
        into :index_name
    do
      execute statement 'set statistics index "' || replace(trim(index_name), '"', '""') || '"';
    if (threshold < 1) then
      threshold = 1;
    while (threshold < created) do
      threshold = threshold * 2;
    update COMMON_INFO set SCHEDULED_STATS_UPDATE = :threshold;
    IS_UPDATED = 'T';
  end
end^

set term ; ^

create role CLIENT;
create role SYNCHRONIZATOR;
grant CLIENT to QXVJ;
grant SYNCHRONIZATOR to QXVJ;
