-- The object data also gives the value of the headers-only mark.
create or alter procedure GET_OBJECT_DATA_BY_ID (OBJECT_ID T_OBJECT_ID)
returns (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID,
  STORE_VERSION T_OBJECT_VERSION_ID,
  STORE_BASE integer,
  FOLDER_TYPE T_NUMBER,
  HEADERS_ONLY type of T_BOOLEAN,
  HEADERS_ONLY_VALUE T_NUMBER,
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
  select first 1 NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
    where OBJECT_VERSION = :OBJECT_VERSION and PROP_ID = 0xAF0F - 0x10000 and MV_INDEX = 0
    into :HEADERS_ONLY_VALUE;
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
alter table INFO alter VERSION_OF_TABLES set default '14'^
alter table INFO alter VERSION_OF_PROCEDURES set default '30'^
