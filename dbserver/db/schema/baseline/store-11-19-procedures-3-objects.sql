/* Store database procedures: finding objects by id and version and reading
   what opening an object needs. Outputs that may be absent are declared
   with the type of their domain only, since a domain's not-null rule would
   refuse the missing value. */

set term ^ ;

create procedure CHECK_OBJECT_EXISTS (OBJECT_ID T_OBJECT_ID)
returns (OBJECT_EXISTS T_BOOLEAN)
as
begin
  OBJECT_EXISTS = iif(exists(select 1 from OBJECT_VISIBLE_VIEW where ID = :OBJECT_ID), 'T', 'F');
end^

create procedure CHECK_OBJECT_KEY_EXISTS (OBJECT_ID T_OBJECT_ID, OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (OBJECT_EXISTS T_BOOLEAN)
as
begin
  OBJECT_EXISTS = iif(exists(select 1 from OBJECT_VISIBLE_VIEW
                               where ID = :OBJECT_ID and OBJECT_VERSION = :OBJECT_VERSION), 'T', 'F');
end^

/* An id may be taken again only when every row of it is deleted. */
create procedure CHECK_NO_SUCH_OBJECT_EXISTS (OBJECT_ID T_OBJECT_ID)
as
begin
  if (exists(select 1 from OBJECT where ID = :OBJECT_ID and DELETION_TIME is null)) then
    exception EX_OBJECT_EXISTS;
end^

create procedure CHECK_ANY_RECIPIENT_EXISTS (MESSAGE_VERSION T_OBJECT_VERSION_ID)
returns (RECIP_EXISTS T_BOOLEAN)
as
begin
  RECIP_EXISTS = iif(exists(select 1 from RECIPIENT where OBJECT_VERSION = :MESSAGE_VERSION), 'T', 'F');
end^

create procedure GET_OBJECT_VISIBLE_VERSION (OBJECT_ID T_OBJECT_ID)
returns (OBJECT_VERSION T_OBJECT_VERSION_ID)
as
begin
  select first 1 OBJECT_VERSION from OBJECT_VISIBLE_VIEW
    where ID = :OBJECT_ID
    order by OBJECT_VERSION desc
    into :OBJECT_VERSION;
end^

create procedure GET_OBJECT_ID (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_OBJECT_ID)
as
begin
  for select ID from OBJECT where OBJECT_VERSION = :OBJECT_VERSION into :VAL
  do
    suspend;
end^

create procedure GET_OBJECT_TYPE_BY_ID (OBJECT_ID T_OBJECT_ID)
returns (OBJECT_TYPE type of T_OBJECT_TYPE)
as
begin
  select first 1 OBJECT_TYPE from OBJECT_VISIBLE_VIEW
    where ID = :OBJECT_ID
    order by OBJECT_VERSION desc
    into :OBJECT_TYPE;
end^

create procedure GET_OBJECT_TYPE_BY_VERSION (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (OBJECT_TYPE type of T_OBJECT_TYPE)
as
begin
  select OBJECT_TYPE from OBJECT where OBJECT_VERSION = :OBJECT_VERSION into :OBJECT_TYPE;
end^

create procedure GET_PARENT_ID_BY_ID (OBJECT_ID T_OBJECT_ID)
returns (VAL T_OBJECT_ID)
as
begin
  for select PARENT_ID from OBJECT_WITH_PARENT_VIEW where ID = :OBJECT_ID into :VAL
  do
    suspend;
end^

create procedure GET_PARENT_ID_BY_VERSION (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_OBJECT_ID)
as
begin
  for select PARENT_ID from OBJECT_WITH_PARENT_VIEW where OBJECT_VERSION = :OBJECT_VERSION into :VAL
  do
    suspend;
end^

create procedure GET_STORE_KEY
returns (STORE_ID T_GUID, STORE_VERSION T_OBJECT_VERSION_ID)
as
begin
  for select STORE_GUID, STORE_VERSION from STORE into :STORE_ID, :STORE_VERSION
  do
    suspend;
end^

/* The rights on an object version (PR_NAMED_MY_RIGHTS), full rights (255)
   when it has none. */
create procedure COMPUTED_GET_FOLDER_ACL (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_NUMBER)
as
begin
  VAL = null;
  select first 1 NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
    where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = 0xAF0A - 0x10000 and MV_INDEX = 0
    into :VAL;
  VAL = coalesce(VAL, 255);
  suspend;
end^

/* What opening an object needs, for its visible version. HEADERS_ONLY tells
   a client that only part of the message is stored (PR_NAMED_MESSAGE_IS_HEADERS,
   0xAF0F, whose value HEADERS_ONLY_VALUE gives); the synchronizator always
   sees the message as whole. Nothing but nulls comes back for an unknown id. */
create procedure GET_OBJECT_DATA_BY_ID (OBJECT_ID T_OBJECT_ID)
returns (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID,
  STORE_VERSION T_OBJECT_VERSION_ID,
  STORE_BASE integer,
  FOLDER_TYPE T_NUMBER,
  HEADERS_ONLY type of T_BOOLEAN,
  PARENT_ACL T_NUMBER,
  OBJECT_ACL T_NUMBER,
  SOFTDELETED type of T_BOOLEAN,
  UNREAD type of T_BOOLEAN)
as
declare variable parent_version T_OBJECT_VERSION_ID;
begin
  select first 1 OBJECT_VERSION, OBJECT_TYPE, PARENT_VERSION, SOFTDELETED, UNREAD from OBJECT_VISIBLE_VIEW
    where ID = :OBJECT_ID
    order by OBJECT_VERSION desc
    into :OBJECT_VERSION, :OBJECT_TYPE, :parent_version, :SOFTDELETED, :UNREAD;
  if (OBJECT_VERSION is null) then
    exit;
  select first 1 STORE_GUID, STORE_VERSION, STORE_BASE from STORE into :STORE_ID, :STORE_VERSION, :STORE_BASE;
  select first 1 NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
    where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = 0x3601 and MV_INDEX = 0
    into :FOLDER_TYPE;
  HEADERS_ONLY = iif(current_role = 'CLIENT' and exists(select 1 from PROPERTY_BY_VERSION_BARE_VIEW
                                                           where OBJECT_VERSION = :OBJECT_VERSION
                                                             and PROP_ID = 0xAF0F - 0x10000),
                     'T', 'F');
  select VAL from COMPUTED_GET_FOLDER_ACL(:OBJECT_VERSION) into :OBJECT_ACL;
  if (parent_version is null) then
    PARENT_ACL = 255;
  else
    select VAL from COMPUTED_GET_FOLDER_ACL(:parent_version) into :PARENT_ACL;
end^

create procedure GET_OBJECT_DATA_OF_STORE
returns (STORE_ID T_GUID, STORE_VERSION T_OBJECT_VERSION_ID, STORE_BASE integer, OBJECT_ACL T_NUMBER)
as
begin
  select first 1 STORE_GUID, STORE_VERSION, STORE_BASE from STORE into :STORE_ID, :STORE_VERSION, :STORE_BASE;
  if (STORE_VERSION is not null) then
    select VAL from COMPUTED_GET_FOLDER_ACL(:STORE_VERSION) into :OBJECT_ACL;
end^

/* Where a new object lies relative to the IPM subtree: 2 for the IPM root
   folder itself, 1 below it, 0 elsewhere. */
create procedure SHOULD_BE_IPM (PARENT_VERSION T_OBJECT_VERSION_ID, ID T_GUID)
returns (IS_IPM integer)
as
declare variable parent_location integer;
begin
  if (exists(select 1 from STORE where IPM_ROOT_GUID = :ID)) then
    IS_IPM = 2;
  else
  begin
    parent_location = null;
    select IPM_LOCATION from OBJECT where OBJECT_VERSION = :PARENT_VERSION into :parent_location;
    IS_IPM = iif(coalesce(parent_location, 0) = 0, 0, 1);
  end
end^

set term ; ^
